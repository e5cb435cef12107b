// The operator's log: producers append under LogLock; a pump on the event loop's thread
// stamps the pending entries and moves them to standard output and into the view.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// How much a line matters, as the system journal ranks it: an error (a failed start, a file
// that cannot be read), a warning (a setting used otherwise than as written), the rest.
enum class TLogLevel { kInfo, kWarning, kError };

struct TLogEntry {
  std::string Text;  // GBK, without timestamp
  TLogLevel Level = TLogLevel::kInfo;
};

// The operator's log on its way out: the entries (GBK, without timestamps) that producers have
// added and the pump has not yet moved, oldest first. One object, made by the program and handed
// to everything that logs and to the pump that moves the lines on; its lock (LogLock) is the
// only one producers take, so AddLogMsg is safe from any thread.
class TLogQueue {
 public:
  // The most it holds, in bytes of text: a flood of long lines that the pump cannot keep up
  // with costs lines, counted and reported, never the server's memory.
  static constexpr size_t kMaxPendingBytes = 16 * 1024 * 1024;

  // Appends one entry. Touches nothing but the queue. When it is full, the entry is dropped and
  // counted.
  void AddLogMsg(std::string_view text, TLogLevel level = TLogLevel::kInfo);

  // Takes pending entries, oldest first: at most maxEntries, and once one is taken, no more
  // than maxBytes of text. When entries were dropped, an entry that says how many comes first.
  std::vector<TLogEntry> TakePendingEntries(size_t maxEntries = SIZE_MAX,
                                            size_t maxBytes = SIZE_MAX);
  // The same, the texts alone.
  std::vector<std::string> TakePending(size_t maxEntries = SIZE_MAX, size_t maxBytes = SIZE_MAX);

  void Clear();
  bool HasPending() const;

  // Called when an entry is added to an empty queue, under the lock and on the thread that
  // logs: it should only post a wake-up to whoever moves the entries on. Empty: nobody.
  void SetWakeup(std::function<void()> wakeup);

 private:
  mutable std::mutex LogLock;
  std::deque<TLogEntry> entries_;
  size_t pendingBytes_ = 0;
  size_t dropped_ = 0;
  std::function<void()> wakeup_;
};
