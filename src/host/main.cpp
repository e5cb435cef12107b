// Program start: the application object, the main window, the message loop.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>

#include "CodePage.h"
#include "Errors.h"
#include "Main.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
  const char byte = 1;
  // Async-signal-safe; a full pipe already holds a pending request.
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

// With no display the server runs on Qt's offscreen platform, as on a server box.
bool ChooseHeadlessPlatform() {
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
  // A reader of our standard output that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Large buffers (a slow peer's backlog) come straight from the system and go back to it
  // when freed; left to adapt, the allocator would keep them in its heap after the first.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ChooseHeadlessPlatform();

  QApplication app(argc, argv);
  app.setApplicationName(QString::fromStdString(CodePage::ToUtf8(ServerTitle())));
  app.setApplicationDisplayName(QString());
  app.setQuitOnLastWindowClosed(false);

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

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerminateSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int status = 0;
  {
    TFrmMain window;
    QObject::connect(&window, &TFrmMain::Closed, &app, [] { QCoreApplication::exit(0); });

    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &window, [&window] {
      char buf[16];
      while (read(signalPipe[0], buf, sizeof buf) > 0) {
      }
      window.TerminateBySignal();
    });

    window.show();
    status = app.exec();
  }
  return status;
}
