// The relay without a window: the service on QCoreApplication, its log on standard output.
// It links no Qt Gui or Widgets, so a server box needs nothing of a desktop.
#include <QCoreApplication>
#include <QTimer>
#include <csignal>

#include "CodePage.h"
#include "LogPump.h"
#include "RelayService.h"
#include "SignalWatcher.h"
#include "StdoutWriter.h"

int main(int argc, char** argv) {
  PrepareProcess();
  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("zorvan-broadcast-nox"));

  TStdoutWriter out(1, TStdoutWriter::kDefaultCapacity, DroppedLogLine);
  int status = 0;
  {
    TLogPump pump(&out);
    TRelayService service;
    TSignalWatcher watcher({SIGINT, SIGTERM});
    QObject::connect(&watcher, &TSignalWatcher::Raised, &service, [&service] {
      service.StopService();
      QCoreApplication::exit(0);
    });
    // As the window build does, about 100 ms after launch once the loop runs.
    if (service.LoadSettings()) {
      QTimer::singleShot(100, &service, &TRelayService::StartService);
    }
    status = app.exec();
    pump.FlushToStdout();
  }
  return status;
}
