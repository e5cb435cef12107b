// Program start: the command line, the platform, the application object, the main window, the
// message loop.
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/CodePage.h"
#include "app/CommandLine.h"
#include "app/ConfigCheck.h"
#include "platform/Errors.h"
#include "platform/FileSys.h"
#include "service/LogPump.h"
#include "service/LogStreams.h"
#include "service/LoopMonitor.h"
#include "host/MainWindow.h"
#include "widgets/QtText.h"
#include "app/SignalWatcher.h"
#include "app/Startup.h"
#include "service/StdoutWriter.h"
#include "app/SystemdNotify.h"

namespace {

constexpr const char* kProgram = "zorvan-broadcast";

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt ends the process when its X11 platform cannot reach the display, and it cannot be asked
// first. So the display is tried here, the way Qt will try it: a connection made and closed.
bool DisplayOpens() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

// Chooses Qt's platform before the application exists: offscreen when asked (--headless),
// when there is no display at all, or when the X11 display Qt would use does not open (with
// one warning). True when the program runs headless.
bool ChoosePlatform(bool headless) {
  const auto offscreen = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
  };
  if (headless) return offscreen();
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const bool asked = qpa && *qpa;
  if (!asked && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) return offscreen();
  // Another platform asked for by name is Qt's to open; so is Wayland when it is there.
  const bool xcb = asked ? std::strncmp(qpa, "xcb", 3) == 0 : !IsSet("WAYLAND_DISPLAY");
  if (!xcb || DisplayOpens()) return false;
  const char* display = std::getenv("DISPLAY");
  std::fprintf(stderr, "%s: cannot open display '%s': running without a window\n", kProgram,
               display ? display : "");
  std::fflush(stderr);
  return offscreen();
}

bool IsHeadless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  const TCommandLine command = ParseCommandLine(argc, argv, kProgram, true);
  if (!command.options) return command.status;
  const TRunOptions& options = *command.options;
  if (options.checkConfig) return CheckConfig(options);
  const bool chosenHeadless = ChoosePlatform(options.headless);

  // Qt wants a runtime folder and complains on every start without one (a service's
  // environment has none): headless, it gets a private one for the run.
  std::unique_ptr<QTemporaryDir> runtimeDir;
  if (chosenHeadless && !IsSet("XDG_RUNTIME_DIR")) {
    runtimeDir = std::make_unique<QTemporaryDir>();
    if (runtimeDir->isValid()) setenv("XDG_RUNTIME_DIR", runtimeDir->path().toLocal8Bit(), 1);
  }

  QApplication app(argc, argv);
  app.setApplicationName(FromGbk(ServerTitle()));
  app.setApplicationDisplayName(QString());
  app.setQuitOnLastWindowClosed(false);

  const bool headless = IsHeadless();
  // Headless, failures go to standard error (Errors.h), once where it is the log's stream.
  const TLogStreams streams = DetectLogStreams();
  ApplyToStandardError(streams);
  if (!headless) {
    Application::SetErrorHandler([](const std::string& message) {
      QMessageBox::critical(nullptr, FromGbk(ServerTitle()), FromGbk(message));
    });
  }

  TStdoutWriter out(1, TStdoutWriter::kDefaultCapacity, DroppedLogLine);
  TLoopMonitor loop;
  loop.Install();
  TLogQueue log;
  int status = kExitOk;
  {
    const std::string folder =
        !options.configDir.empty()
            ? options.configDir
            : WindowSettingsFolder(FileSys::ExeDir(), std::getenv("XDG_CONFIG_HOME"),
                                   std::getenv("HOME"));
    TFrmMain window(log, TSettingsFiles(folder), &out);
    window.LogPump().SetJournalPriorities(streams.stdoutJournal);
    TSystemdNotify notify(window.Service());
    QObject::connect(&window, &TFrmMain::Closed, &app, [] { QCoreApplication::exit(kExitOk); });
    // Without a window nobody can mend and retry: a failed start ends the program, so that a
    // service manager sees it. With a window, Start stays enabled for the operator, and the
    // window's own timer starts the service.
    TStartup startup(
        window.Service(), window.LogPump(), options, &loop,
        {.exitOnFailure = headless, .startWhenLoaded = false, .stopBySignal = [&window, &notify] {
           notify.Stopping();
           window.TerminateBySignal();
         }});
    window.show();
    status = app.exec();
  }
  return status;
}
