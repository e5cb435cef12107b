// The writer of the terminal log: standard output written on a thread of its own.
//
// A reader that stops reading (a stuck `| tee`, a paused pager) fills the pipe, and a write to
// a full pipe blocks. That must never hold up the relay: the event loop only hands whole lines
// to a bounded buffer here and goes on. When the buffer is full, lines are dropped and
// counted; once output moves again, one line says how many were lost.
//
// The thread writes through a descriptor of its own that never blocks (the output opened
// again non-blocking, or sends that do not wait), so that at the end it can be told to give
// up at once and say exactly how many lines did not go out.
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
  // Closes, if Close has not been called, giving the output at most a second.
  ~TStdoutWriter();
  TStdoutWriter(const TStdoutWriter&) = delete;
  TStdoutWriter& operator=(const TStdoutWriter&) = delete;

  // Queues `lines` (lineCount whole lines, each with its line end). Never blocks on the output:
  // when they do not fit, they are dropped and counted.
  void Write(std::string_view lines, size_t lineCount);
  // The same for lines that must not be lost to a slow reader (an error): queued past the
  // bound, and ahead of whatever is queued and not yet being written.
  void WriteUrgent(std::string_view lines, size_t lineCount);

  // Waits until everything queued has been written, at most `timeout`; false when the output
  // did not take it in time.
  bool Flush(std::chrono::milliseconds timeout);

  // The program is ending: waits at most `timeout` for what is queued, then gives up on the
  // rest and says how many lines were lost, if any, with the notice: on the output if it takes
  // the line at once, otherwise on standard error if that does. Nothing here blocks past the
  // timeout. Later writes are dropped. Gives the lines lost.
  size_t Close(std::chrono::milliseconds timeout);

  // Lines dropped so far, reported or not.
  size_t Dropped() const;

 private:
  struct State;
  // Shared with the thread, so that a thread stuck in a write at exit can be left behind.
  std::shared_ptr<State> state_;
};
