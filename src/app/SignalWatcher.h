// Process signals delivered as events of the loop: the handler only writes the signal's number
// to a pipe, and the loop reads it when it next runs, so that whatever the signal starts (a
// stop with its log lines) runs where everything else does.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <initializer_list>
#include <memory>

class TSignalWatcher : public QObject {
  Q_OBJECT

 public:
  // Catches these signals from now on, for the life of the process. One watcher at a time.
  explicit TSignalWatcher(std::initializer_list<int> which);
  ~TSignalWatcher() override;

 signals:
  void Raised(int signal);

 private:
  void Drain();

  std::unique_ptr<QSocketNotifier> notifier_;
};

// What every executable does first: a reader of standard output that goes away must not end
// the process, nor an early SIGHUP, and large buffers go back to the system when freed.
void PrepareProcess();
