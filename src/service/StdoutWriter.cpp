#include "StdoutWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

struct TStdoutWriter::State {
  State(int fd, size_t capacity, TDropNotice notice)
      : fd(fd), capacity(capacity), notice(std::move(notice)) {}

  void Run();
  // Writes all of the bytes; false when the output failed for good (the reader went away).
  bool WriteOut(const std::string& bytes) const;

  const int fd;
  const size_t capacity;
  const TDropNotice notice;

  std::mutex lock;
  std::condition_variable wake;     // the thread: something to write, or stop
  std::condition_variable written;  // Flush: the thread has written a batch
  std::string pending;
  size_t unreported = 0;  // dropped since the last notice
  size_t dropped = 0;
  bool busy = false;  // the thread holds a batch it has not finished writing
  bool stop = false;
  bool broken = false;  // the output failed; everything from now on is discarded
};

TStdoutWriter::TStdoutWriter(int fd, size_t capacity, TDropNotice notice)
    : state_(std::make_shared<State>(fd, capacity, std::move(notice))) {
  std::thread([state = state_] { state->Run(); }).detach();
}

TStdoutWriter::~TStdoutWriter() {
  // A reader that never reads again must not keep the program from ending: after a bounded
  // wait the thread is left to the end of the process, with the state it shares.
  Flush(std::chrono::seconds(2));
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

void TStdoutWriter::Write(std::string_view lines, size_t lineCount) {
  if (lines.empty()) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.broken) return;
    if (s.pending.size() + lines.size() > s.capacity) {
      s.unreported += lineCount;
      s.dropped += lineCount;
      return;
    }
    if (s.unreported > 0 && s.notice) {
      s.pending += s.notice(s.unreported);
      s.pending += '\n';
    }
    s.unreported = 0;
    s.pending.append(lines);
  }
  s.wake.notify_one();
}

bool TStdoutWriter::Flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  return s.written.wait_for(guard, timeout,
                            [&s] { return s.broken || (s.pending.empty() && !s.busy); });
}

size_t TStdoutWriter::Dropped() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->dropped;
}

void TStdoutWriter::State::Run() {
  std::string batch;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [this] { return stop || !pending.empty(); });
    if (pending.empty()) return;  // stopping, and nothing left
    batch.swap(pending);
    busy = true;
    guard.unlock();
    const bool ok = WriteOut(batch);
    batch.clear();
    guard.lock();
    busy = false;
    if (!ok) {
      broken = true;
      pending.clear();
    }
    written.notify_all();
  }
}

bool TStdoutWriter::State::WriteOut(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output may have been handed to us non-blocking: wait for room.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}
