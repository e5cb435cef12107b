// The relay without a window: the service on QCoreApplication, its log on standard output.
// It links no Qt Gui or Widgets, so a server box needs nothing of a desktop.
#include <QCoreApplication>

#include "app/CommandLine.h"
#include "app/ConfigCheck.h"
#include "service/LogPump.h"
#include "service/LogStreams.h"
#include "service/LoopMonitor.h"
#include "service/RelayService.h"
#include "app/SignalWatcher.h"
#include "app/Startup.h"
#include "service/StdoutWriter.h"
#include "app/SystemdNotify.h"

int main(int argc, char** argv) {
  PrepareProcess();
  const TCommandLine command = ParseCommandLine(argc, argv, "zorvan-broadcast-nox", false);
  if (!command.options) return command.status;
  const TRunOptions& options = *command.options;
  if (options.checkConfig) return CheckConfig(options);

  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("zorvan-broadcast-nox"));

  const TLogStreams streams = DetectLogStreams();
  ApplyToStandardError(streams);
  TStdoutWriter out(1, TStdoutWriter::kDefaultCapacity, DroppedLogLine);
  TLoopMonitor loop;
  loop.Install();
  TLogQueue log;
  TLogPump pump(log, &out);
  pump.SetJournalPriorities(streams.stdoutJournal);
  TRelayService service(log, TSettingsFiles(options.configDir));
  TSystemdNotify notify(service);
  int status = kExitOk;
  {
    TStartup startup(service, pump, options, &loop, {.stopBySignal = [&service, &notify] {
                       notify.Stopping();
                       service.StopService();
                       QCoreApplication::exit(kExitOk);
                     }});
    service.LoadSettings();
    status = app.exec();
  }
  return status;
}
