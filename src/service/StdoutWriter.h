// The writer of the terminal log: standard output written on a thread of its own.
//
// A reader that stops reading (a stuck `| tee`, a paused pager) fills the pipe, and a write to
// a full pipe blocks. That must never hold up the relay: the event loop only hands whole lines
// to a bounded buffer here and goes on. When the buffer is full, lines are dropped and
// counted; once output moves again, one line says how many were lost.
//
// Thread safe: Write may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TStdoutWriter {
 public:
  // The line written after drops, without its line end: given the count, it gives the line.
  using TDropNotice = std::function<std::string(size_t dropped)>;

  static constexpr size_t kDefaultCapacity = 4 * 1024 * 1024;

  explicit TStdoutWriter(int fd = 1, size_t capacity = kDefaultCapacity,
                         TDropNotice notice = nullptr);
  // Waits a bounded time for what is queued (see Flush), then stops the thread.
  ~TStdoutWriter();
  TStdoutWriter(const TStdoutWriter&) = delete;
  TStdoutWriter& operator=(const TStdoutWriter&) = delete;

  // Queues `lines` (lineCount whole lines, each with its line end). Never blocks on the output:
  // when they do not fit, they are dropped and counted.
  void Write(std::string_view lines, size_t lineCount);

  // Waits until everything queued has been written, at most `timeout`; false when the output
  // did not take it in time.
  bool Flush(std::chrono::milliseconds timeout);

  // Lines dropped so far, reported or not.
  size_t Dropped() const;

 private:
  struct State;
  // Shared with the thread, so that a thread stuck in a write at exit can be left behind.
  std::shared_ptr<State> state_;
};
