// The pump of the operator's log: moves pending entries out of LogQueue, stamps each with the
// local time at which it is moved, writes them to standard output and hands them to the view.
//
// It runs only while entries wait: the first entry added to an empty queue arms it, and it
// moves them about half a second later. Each turn does bounded work, so a flood of log lines
// costs the peers a few milliseconds at a time, never seconds; what a turn leaves is taken on
// the next turn of the event loop. Not thread safe, but in loop: AddLogMsg may be called from
// any thread, everything here runs on the event loop's thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/LogQueue.h"
#include "common/LogLine.h"
#include "common/LogDisplay.h"

class TStdoutWriter;

// The terminal log's line that says how many lines standard output lost while nobody read it.
std::string DroppedLogLine(size_t dropped);

class TLogPump : public QObject {
  Q_OBJECT

 public:
  // After the first entry, the wait before the entries are moved.
  static constexpr int kInterval = 500;
  // Entries moved in one turn at most, and their text.
  static constexpr size_t kTurnLimit = 4096;
  static constexpr size_t kTurnBytes = 1024 * 1024;

  // Moves the entries of log; out may be null: no terminal log.
  TLogPump(TLogQueue& log, TStdoutWriter* out, TClock clock = LocalNow);
  ~TLogPump() override;

  // Each line on standard output begins with the journal's priority (LogStreams.h).
  void SetJournalPriorities(bool on) { priorities_ = on; }
  // The view the lines also go to, or none.
  void SetView(ILogView* view) { view_ = view; }
  // Whoever else wants the stamped lines as displayed (the status page), or none.
  using TTap = std::function<void(const std::vector<std::string>& lines)>;
  void SetTap(TTap tap) { tap_ = std::move(tap); }

  // The most the end of the program waits for a standard output that does not take its last
  // lines; what it has not taken then is counted as lost, and said so.
  static constexpr std::chrono::milliseconds kExitWait{1000};

  // One turn: at most kTurnLimit entries moved.
  void Turn();
  // Everything still pending, to standard output only, and the output closed: the program is
  // ending. Waits at most kExitWait in all.
  void FlushToStdout();

  QTimer& Timer() { return timer_; }

 private:
  void Arm();
  // Stamps and converts a batch for display; gives the bytes for standard output too.
  // An error among them makes `urgent` true.
  std::vector<std::string> Stamp(const std::vector<TLogEntry>& entries, std::string& out,
                                 bool& urgent);
  void WriteOut(const std::string& out, size_t lines, bool urgent);

  TLogQueue& log_;
  TStdoutWriter* const out_;
  const TClock clock_;
  ILogView* view_ = nullptr;
  TTap tap_;
  QTimer timer_;
  bool priorities_ = false;
  // The stamp of the last line moved, and when: "[2026-12-16 08:05:09] ".
  TLocalTime stampTime_;
  std::string stampHead_;
};
