// The relay without a window: the service on QCoreApplication, its log on standard output.
// It links no Qt Gui or Widgets, so a server box needs nothing of a desktop.
#include <QCoreApplication>
#include <QTimer>
#include <csignal>

#include "CodePage.h"
#include "CommandLine.h"
#include "LogPump.h"
#include "LoopMonitor.h"
#include "RelayService.h"
#include "SignalWatcher.h"
#include "StatusServer.h"
#include "StdoutWriter.h"

int main(int argc, char** argv) {
  PrepareProcess();
  const TCommandLine command = ParseCommandLine(argc, argv, "zorvan-broadcast-nox", false);
  if (!command.options) return command.status;
  const TRunOptions& options = *command.options;
  ConfigFiles::SetFolder(options.configDir);

  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("zorvan-broadcast-nox"));

  TStdoutWriter out(1, TStdoutWriter::kDefaultCapacity, DroppedLogLine);
  TLoopMonitor loop;
  loop.Install();
  int status = kExitOk;
  {
    TLogPump pump(&out);
    TRelayService service;
    service.SetPortOverride(options.port);
    TSignalWatcher watcher({SIGINT, SIGTERM, SIGHUP});
    QObject::connect(&watcher, &TSignalWatcher::Raised, &service, [&service](int signal) {
      if (signal == SIGHUP) {
        service.ReloadSettings();
        return;
      }
      service.StopService();
      QCoreApplication::exit(kExitOk);
    });
    // Under a service manager a failed start must end the process, so that it is seen and
    // restarted rather than kept alive without a listener.
    QObject::connect(&service, &TRelayService::StartFailed, &service,
                     [] { QCoreApplication::exit(kExitFailed); });
    std::unique_ptr<TStatusServer> page;
    // The settings come while the loop runs, read off it; a SIGTERM meanwhile ends the wait.
    QObject::connect(&service, &TRelayService::SettingsLoaded, &service, [&](bool loaded) {
      bool pageFailed = false;
      if (loaded) page = OpenStatusPage(service, pump, &loop, options.statusPort, pageFailed);
      if (!loaded || pageFailed) {
        QCoreApplication::exit(kExitFailed);
        return;
      }
      // As the window build does, about 100 ms after the settings are in force.
      QTimer::singleShot(100, &service, &TRelayService::StartService);
    });
    service.LoadSettings();
    status = app.exec();
    pump.FlushToStdout();
  }
  return status;
}
