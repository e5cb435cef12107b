// The log pump and the terminal log's writer: entries stamped when moved, a flood worked off in
// bounded turns, and a standard output that nobody reads never holding anything up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "EventLoop.h"
#include "service/LogPump.h"
#include "service/StdoutWriter.h"
#include "common/LogLine.h"

namespace {

using namespace std::chrono_literals;

// A clock that moves one second on every reading.
struct SteppingClock {
  TLocalTime now{2026, 12, 16, 8, 5, 9};
  TLocalTime operator()() {
    TLocalTime t = now;
    ++now.Second;
    return t;
  }
};

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds_) close(fd);
  }
  int Writer() const { return fds_[1]; }
  // Fills the pipe with whole lines until it takes no more, as a reader that stopped reading
  // leaves it; gives how many.
  size_t Fill(const std::string& line) {
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    size_t lines = 0;
    // A write this small is all or nothing.
    while (write(fds_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++lines;
    fcntl(fds_[1], F_SETFL, flags);
    return lines;
  }
  // What has come so far, up to `limit` bytes, without waiting for more.
  std::string Read(size_t limit = 1 << 20) {
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
      const ssize_t n = read(fds_[0], buf, std::min(sizeof buf, limit - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A log queue of the test's own, which the pump moves.
class LogPumpTest : public testing::Test {
 protected:
  void AddLogMsg(std::string_view text) { log_.AddLogMsg(text); }
  bool HasPendingLog() const { return log_.HasPending(); }

  TLogQueue log_;
};

TEST_F(LogPumpTest, MovesEntriesInCallOrderEachStampedWhenMovedToStandardOutput) {
  Pipe pipe;
  {
    TStdoutWriter out(pipe.Writer());
    TLogPump pump(log_, &out, SteppingClock());
    AddLogMsg("first");
    AddLogMsg("");
    AddLogMsg(Gbk("正在启动服务..."));
    EXPECT_TRUE(pump.Timer().isActive() || PumpUntil([&] { return pump.Timer().isActive(); }))
        << "a waiting entry arms the pump";
    EXPECT_EQ(pump.Timer().interval(), TLogPump::kInterval);
    pump.Turn();
    EXPECT_FALSE(HasPendingLog());
    ASSERT_TRUE(out.Flush(5s));
  }
  EXPECT_EQ(pipe.Read(),
            "[2026-12-16 08:05:09] first\n[2026-12-16 08:05:10] \n"
            "[2026-12-16 08:05:11] 正在启动服务...\n");
}

TEST_F(LogPumpTest, UnderTheJournalEachLineOnStandardOutputBeginsWithItsPriority) {
  Pipe pipe;
  {
    TStdoutWriter out(pipe.Writer());
    TLogPump pump(log_, &out, SteppingClock());
    pump.SetJournalPriorities(true);
    log_.AddLogMsg("info");
    log_.AddLogMsg("warning", TLogLevel::kWarning);
    log_.AddLogMsg("error", TLogLevel::kError);
    pump.Turn();
    ASSERT_TRUE(out.Flush(5s));
  }
  EXPECT_EQ(pipe.Read(),
            "<6>[2026-12-16 08:05:09] info\n<4>[2026-12-16 08:05:10] warning\n"
            "<3>[2026-12-16 08:05:11] error\n");
}

TEST_F(LogPumpTest, AFloodIsMovedInBoundedTurnsOneAfterAnother) {
  TLogPump pump(log_, nullptr, SteppingClock());
  for (size_t i = 0; i < 2 * TLogPump::kTurnLimit + 1; ++i) AddLogMsg("x");
  pump.Turn();
  EXPECT_TRUE(HasPendingLog());
  EXPECT_EQ(pump.Timer().remainingTime(), 0) << "the rest on the next turn of the loop";
  ASSERT_TRUE(PumpUntil([this] { return !HasPendingLog(); }));
}

TEST(StdoutWriter, AReaderThatNeverReadsHoldsUpNothingAndLostLinesAreCountedOnce) {
  Pipe pipe;
  const size_t capacity = 64 * 1024;
  TStdoutWriter out(pipe.Writer(), capacity, [](size_t n) { return "lost " + std::to_string(n); });
  const std::string line = std::string(99, 'x') + "\n";
  const size_t before = pipe.Fill(line);
  // Far more than the pipe and the buffer hold: every call returns at once.
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kLines = 20000;  // 2 MB: the pipe and the buffer hold a small part
  for (size_t i = 0; i < kLines; ++i) out.Write(line, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a write never waits for the reader";
  EXPECT_FALSE(out.Flush(100ms));
  EXPECT_GT(out.Dropped(), 0u);

  // The reader comes back: the lines kept come out whole, and each time output moved again
  // after drops, one line told how many were lost.
  std::string got;
  for (int i = 0; i < 200 && !out.Flush(10ms); ++i) got += pipe.Read();
  got += pipe.Read();
  out.Write("after\n", 1);
  ASSERT_TRUE(out.Flush(5s));
  got += pipe.Read();
  size_t whole = 0, lost = 0, notices = 0;
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output ends with a whole line";
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& l : lines) {
    if (l == line.substr(0, line.size() - 1)) {
      ++whole;
    } else if (l.rfind("lost ", 0) == 0) {
      lost += std::stoul(l.substr(5));
      ++notices;
    } else {
      EXPECT_EQ(l, "after");
    }
  }
  EXPECT_EQ(lines.back(), "after");
  EXPECT_EQ(lines[lines.size() - 2].rfind("lost ", 0), 0u) << "the count comes before new lines";
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(lost, out.Dropped());
  EXPECT_EQ(whole - before + lost, kLines);
}

// The reason for a failed start must not be among the lines a slow reader costs, nor wait
// behind them.
TEST(StdoutWriter, AnUrgentLineIsNeverDroppedAndGoesAheadOfWhatWaits) {
  Pipe pipe;
  TStdoutWriter out(pipe.Writer(), 64 * 1024, [](size_t n) { return "lost " + std::to_string(n); });
  pipe.Fill(std::string(99, 'x') + "\n");
  size_t written = 0;
  while (out.Dropped() == 0) out.Write("line " + std::to_string(++written) + "\n", 1);
  out.WriteUrgent("error\n", 1);
  std::string got;
  for (int i = 0; i < 500 && !out.Flush(10ms); ++i) got += pipe.Read();
  got += pipe.Read();
  const size_t error = got.find("error\n");
  ASSERT_NE(error, std::string::npos);
  EXPECT_EQ(got.find("error\n", error + 1), std::string::npos);
  // Lines queued before it come after it.
  EXPECT_NE(got.find("line " + std::to_string(written - 1) + "\n", error), std::string::npos);
}

TEST(StdoutWriter, ACloseWithTheOutputStillStuckGivesUpAtOnceAndCountsEveryLineNotWritten) {
  Pipe pipe;
  TStdoutWriter out(pipe.Writer(), 64 * 1024, [](size_t n) { return "lost " + std::to_string(n); });
  const std::string line = std::string(99, 'x') + "\n";
  const size_t before = pipe.Fill(line);
  // Some queued, most dropped: the pipe takes none of them.
  constexpr size_t kLines = 2000;
  for (size_t i = 0; i < kLines; ++i) out.Write(line, 1);
  EXPECT_FALSE(out.Flush(50ms));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(out.Close(100ms), kLines) << "every line, queued or dropped";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  out.Write(line, 1);  // closed: nothing more goes out
  EXPECT_EQ(out.Close(100ms), 0u) << "said once";

  // What the pipe held, and no more lines; the count too, when the pipe had room for it.
  const std::string got = pipe.Read();
  ASSERT_GE(got.size(), before * line.size());
  const std::string after = got.substr(before * line.size());
  EXPECT_TRUE(after.empty() || after == "lost 2000\n") << after;
}

}  // namespace
