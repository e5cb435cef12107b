// Program start: the application object, the main window, the message loop.
#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdlib>

#include "CodePage.h"
#include "Errors.h"
#include "LogPump.h"
#include "Main.h"
#include "SignalWatcher.h"
#include "StdoutWriter.h"

namespace {

// With no display the server runs on Qt's offscreen platform, as on a server box.
bool ChooseHeadlessPlatform() {
  // Any of these being set, even to an empty value, leaves the choice of platform to Qt.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM")) {
    return false;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

bool IsHeadless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  // Must come before the QApplication is built, because Qt reads QT_QPA_PLATFORM while
  // constructing it.
  ChooseHeadlessPlatform();

  QApplication app(argc, argv);
  app.setApplicationName(QString::fromStdString(CodePage::ToUtf8(ServerTitle())));
  app.setApplicationDisplayName(QString());
  // Closing the last window does not end the loop by itself; the Closed signal connected below
  // does.
  app.setQuitOnLastWindowClosed(false);

  // Asks which platform Qt really loaded, so one picked through the environment counts too.
  const bool headless = IsHeadless();
  Application::SetErrorHandler([headless](const std::string& message) {
    const std::string text = CodePage::ToUtf8(message);
    if (headless) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    } else {
      QMessageBox::critical(nullptr, QString::fromStdString(CodePage::ToUtf8(ServerTitle())),
                            QString::fromStdString(text));
    }
  });

  // Stands outside the block so that it outlives the window, which is given its address.
  TStdoutWriter out(1, TStdoutWriter::kDefaultCapacity, DroppedLogLine);
  int status = 0;
  {
    TFrmMain window(&out);
    QObject::connect(&window, &TFrmMain::Closed, &app, [] { QCoreApplication::exit(0); });
    // Declared after the window, so it is destroyed first and the lambda's reference stays valid.
    TSignalWatcher watcher({SIGINT, SIGTERM});
    QObject::connect(&watcher, &TSignalWatcher::Raised, &window,
                     [&window] { window.TerminateBySignal(); });
    window.show();
    status = app.exec();
  }
  return status;
}
