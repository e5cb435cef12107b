#include "service/StdoutWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

// How long Close waits, past its own timeout, for the thread to say where it stopped: it only
// has to notice that it was told to give up.
constexpr auto kAcknowledgeWait = std::chrono::milliseconds(200);

// An output written without waiting on whoever reads it.
class TNoWaitOutput {
 public:
  explicit TNoWaitOutput(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      mode_ = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // Not O_NONBLOCK on the descriptor itself: that would change it for every process that
      // shares it (the shell's own terminal). The same pipe or terminal opened anew instead.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_ = TUniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      mode_ = own_.Get() >= 0 ? Mode::Own : Mode::Blocking;
    }
  }

  // As write(2), with EAGAIN where the output has no room; it may wait only when the output
  // could not be opened anew (a pipe of another user's).
  ssize_t Write(const char* data, size_t size) const {
    switch (mode_) {
      case Mode::Socket:
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      case Mode::Own:
        return ::write(own_.Get(), data, size);
      case Mode::File:
      case Mode::Blocking:
        break;
    }
    return ::write(fd_, data, size);
  }

  // Writes the line whole, or nothing, without ever waiting.
  bool TryWhole(std::string_view line) const {
    if (mode_ == Mode::Blocking) {
      // A pipe with room for a write of at most PIPE_BUF bytes takes it at once.
      pollfd p{fd_, POLLOUT, 0};
      if (line.size() > PIPE_BUF || ::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        return false;
      }
    }
    for (;;) {
      const ssize_t n = Write(line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(line.size());
    }
  }

  int PollFd() const { return mode_ == Mode::Own ? own_.Get() : fd_; }

 private:
  enum class Mode { File, Socket, Own, Blocking };
  const int fd_;
  Mode mode_ = Mode::File;  // a file: writes wait on no reader
  TUniqueFd own_;
};

// Where a notice of lines dropped ends in a batch (its line end), and how many it stands for.
struct TNoticeMark {
  size_t end;
  size_t dropped;
};

}  // namespace

struct TStdoutWriter::State {
  State(int fd, size_t capacity, TDropNotice notice)
      : capacity(capacity),
        notice(std::move(notice)),
        out(fd),
        cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Run();
  enum class Result { Written, Broken, Abandoned };
  // Writes the bytes from `done` on, moving `done` along.
  Result WriteOut(const std::string& bytes, size_t& done) const;

  const size_t capacity;
  const TDropNotice notice;
  const TNoWaitOutput out;
  const TUniqueFd cancel;  // readable: give up the batch in hand
  std::atomic<bool> abandon{false};

  std::mutex lock;
  std::condition_variable wake;     // the thread: something to write, or stop
  std::condition_variable written;  // Flush and Close: the thread has written a batch, or ended
  std::string pending;
  std::vector<TNoticeMark> pendingMarks;
  size_t pendingLines = 0;  // the lines pending stands for, notices counting what they say
  size_t batchLines = 0;    // the same for the batch the thread holds
  size_t unreported = 0;    // dropped since the last notice
  size_t dropped = 0;
  size_t abandonedLines = 0;  // lines of its batch the thread gave up
  bool midLine = false;       // ... and it stopped inside a line
  bool busy = false;          // the thread holds a batch it has not finished writing
  bool stop = false;
  bool finished = false;  // the thread has ended
  bool closed = false;
  bool broken = false;  // the output failed; everything from now on is dropped
};

TStdoutWriter::TStdoutWriter(int fd, size_t capacity, TDropNotice notice)
    : state_(std::make_shared<State>(fd, capacity, std::move(notice))) {
  std::thread([state = state_] { state->Run(); }).detach();
}

TStdoutWriter::~TStdoutWriter() {
  Close(std::chrono::seconds(1));
}

void TStdoutWriter::Write(std::string_view lines, size_t lineCount) {
  if (lines.empty()) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.closed) return;
    if (s.broken || s.pending.size() + lines.size() > s.capacity) {
      s.unreported += lineCount;
      s.dropped += lineCount;
      return;
    }
    if (s.unreported > 0 && s.notice) {
      s.pending += s.notice(s.unreported);
      s.pendingMarks.push_back({s.pending.size(), s.unreported});
      s.pending += '\n';
      s.pendingLines += s.unreported;
    }
    s.unreported = 0;
    s.pending.append(lines);
    s.pendingLines += lineCount;
  }
  s.wake.notify_one();
}

void TStdoutWriter::WriteUrgent(std::string_view lines, size_t lineCount) {
  if (lines.empty()) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.closed || s.broken) {
      s.unreported += lineCount;
      s.dropped += lineCount;
      return;
    }
    // pending holds whole lines only: the thread takes all of it at once.
    s.pending.insert(0, lines);
    for (TNoticeMark& mark : s.pendingMarks) mark.end += lines.size();
    s.pendingLines += lineCount;
  }
  s.wake.notify_one();
}

bool TStdoutWriter::Flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  return s.written.wait_for(guard, timeout,
                            [&s] { return s.broken || (s.pending.empty() && !s.busy); });
}

size_t TStdoutWriter::Close(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.closed) return 0;
  s.closed = true;
  const bool drained = s.written.wait_for(
      guard, timeout, [&s] { return s.broken || (s.pending.empty() && !s.busy); });
  s.stop = true;
  if (!drained) {
    s.abandon = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.cancel.Get(), &one, sizeof one);
  }
  s.wake.notify_all();
  const bool ended = s.written.wait_for(guard, kAcknowledgeWait, [&s] { return s.finished; });
  // A thread that never answered is stuck in a write that may wait: its whole batch counts.
  const size_t lost =
      s.unreported + s.pendingLines + (ended ? s.abandonedLines : (s.busy ? s.batchLines : 0));
  if (lost == 0 || !s.notice) return lost;
  const bool outputFree = ended && !s.broken;
  std::string line = s.notice(lost);
  line += '\n';
  const std::string prefix = s.midLine ? "\n" : "";
  guard.unlock();
  // Said where it can still be said: the output itself when it takes the line at once,
  // otherwise standard error, never waiting on either.
  if (outputFree && s.out.TryWhole(prefix + line)) return lost;
  TNoWaitOutput(2).TryWhole(line);
  return lost;
}

size_t TStdoutWriter::Dropped() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->dropped;
}

namespace {

// The lines of a batch from byte `done` on, each notice counting the lines it stands for.
size_t LinesFrom(const std::string& batch, const std::vector<TNoticeMark>& marks, size_t done) {
  size_t lines =
      static_cast<size_t>(std::count(batch.begin() + static_cast<long>(done), batch.end(), '\n'));
  for (const TNoticeMark& m : marks) {
    if (m.end >= done) lines += m.dropped - 1;
  }
  return lines;
}

}  // namespace

void TStdoutWriter::State::Run() {
  std::string batch;
  std::vector<TNoticeMark> marks;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [this] { return stop || !pending.empty(); });
    if (pending.empty() || abandon) break;  // stopping, and nothing left or no time for it
    batch.swap(pending);
    marks.swap(pendingMarks);
    batchLines = std::exchange(pendingLines, 0);
    busy = true;
    guard.unlock();
    size_t done = 0;
    const Result result = WriteOut(batch, done);
    guard.lock();
    busy = false;
    if (result == Result::Broken) {
      // Nobody reads any more: what was not written is lost, and so is all that comes.
      broken = true;
      const size_t lost = LinesFrom(batch, marks, done) + pendingLines;
      unreported += lost;
      dropped += lost;
      pending.clear();
      pendingMarks.clear();
      pendingLines = 0;
    } else if (result == Result::Abandoned) {
      abandonedLines = LinesFrom(batch, marks, done);
      midLine = done > 0 && batch[done - 1] != '\n';
      break;
    }
    batch.clear();
    marks.clear();
    written.notify_all();
  }
  finished = true;
  written.notify_all();
}

TStdoutWriter::State::Result TStdoutWriter::State::WriteOut(const std::string& bytes,
                                                            size_t& done) const {
  while (done < bytes.size()) {
    const ssize_t n = out.Write(bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (abandon) return Result::Abandoned;
      // Waits for room, or to be told to give up. Without the eventfd, a look every 100 ms.
      pollfd p[2] = {{out.PollFd(), POLLOUT, 0}, {cancel.Get(), POLLIN, 0}};
      ::poll(p, 2, cancel.Get() >= 0 ? -1 : 100);
      if (abandon) return Result::Abandoned;
    } else {
      return Result::Broken;
    }
  }
  return Result::Written;
}
