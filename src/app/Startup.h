// What both executables do around the relay service once it exists: SIGINT and SIGTERM stop
// it the normal way, SIGHUP reloads its settings, the status page opens once the settings are
// in force, and where nobody can mend and retry (no window), a failed start ends the program
// with status 1, so that a service manager sees it. When it goes, the log's last lines are
// written out.
//
// Not thread safe, but in loop.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/CommandLine.h"
#include "app/SignalWatcher.h"

class TLogPump;
class TLoopMonitor;
class TRelayService;
class TStatusServer;

class TStartup : public QObject {
  Q_OBJECT

 public:
  struct TChoices {
    // The settings unreadable, the status page or the start failed: the loop ends with
    // kExitFailed. Headless and in the server build; with a window, Start stays for a retry.
    bool exitOnFailure = true;
    // Starts the service about 100 ms after the settings are in force; the window's own timer
    // does it where there is one.
    bool startWhenLoaded = true;
    // SIGINT or SIGTERM: what stops the service and ends the loop with kExitOk.
    std::function<void()> stopBySignal;
  };

  // loop may be null: the status page then shows nothing of the loop's turns.
  TStartup(TRelayService& service, TLogPump& pump, const TRunOptions& options,
           const TLoopMonitor* loop, TChoices choices);
  // Writes what the log still holds to standard output.
  ~TStartup() override;

 private:
  void SettingsLoaded(bool ok);

  TRelayService& service_;
  TLogPump& pump_;
  const TRunOptions options_;
  const TLoopMonitor* const loop_;
  const TChoices choices_;
  TSignalWatcher watcher_;
  std::unique_ptr<TStatusServer> page_;
};
