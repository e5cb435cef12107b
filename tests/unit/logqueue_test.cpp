#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "LogQueue.h"

namespace {

// A view that shows each line on `wrap` displayed lines.
class FakeView : public ILogView {
 public:
  void AppendLine(const std::string& line) override {
    if (failAfter >= 0 && static_cast<int>(lines.size()) >= failAfter) {
      throw std::runtime_error("view failed");
    }
    lines.push_back(line);
  }
  int DisplayedLineCount() const override { return static_cast<int>(lines.size()) * wrap; }
  void Clear() override {
    lines.clear();
    ++clears;
  }

  std::vector<std::string> lines;
  int wrap = 1;
  int clears = 0;
  int failAfter = -1;
};

// A clock that moves one second on every reading.
struct SteppingClock {
  TLocalTime now{2026, 12, 16, 8, 5, 9};
  TLocalTime operator()() {
    TLocalTime t = now;
    ++now.Second;
    return t;
  }
};

class LogPumpTest : public testing::Test {
 protected:
  void SetUp() override { TakePendingLog(); }
  void TearDown() override { TakePendingLog(); }
};

}  // namespace

TEST(LogTimestamp, DateAndTimeExceptAtMidnight) {
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 8, 5, 9}), "2026-03-07 08:05:09");
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 0, 0, 0}), "2026-03-07");
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 0, 0, 1}), "2026-03-07 00:00:01");
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 12, 0, 0}), "2026-03-07 12:00:00");
  EXPECT_EQ(MakeLogLine({2026, 3, 7, 0, 0, 0}, ""), "[2026-03-07] ");
}

TEST_F(LogPumpTest, MovesEntriesInCallOrderEachStampedWhenMoved) {
  AddLogMsg("first");
  AddLogMsg("");
  AddLogMsg(Gbk("正在启动服务..."));
  FakeView view;
  SteppingClock clock;
  PumpLog(view, std::ref(clock));
  ASSERT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(view.lines[0], "[2026-12-16 08:05:09] first");
  EXPECT_EQ(view.lines[1], "[2026-12-16 08:05:10] ");
  EXPECT_EQ(view.lines[2], "[2026-12-16 08:05:11] " + Gbk("正在启动服务..."));
  EXPECT_TRUE(TakePendingLog().empty());

  PumpLog(view, std::ref(clock));  // nothing new
  EXPECT_EQ(view.lines.size(), 3u);
}

TEST_F(LogPumpTest, EmptiesTheViewOnlyPastFiveHundredDisplayedLines) {
  struct Case {
    int before, added, wrap;
    bool emptied;
  };
  for (const Case c : {Case{0, 500, 1, false}, Case{0, 501, 1, true}, Case{499, 1, 1, false},
                       Case{500, 1, 1, true}, Case{0, 250, 2, false}, Case{0, 251, 2, true},
                       Case{0, 2000, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.before << "+" << c.added << " x" << c.wrap);
    FakeView view;
    view.wrap = c.wrap;
    for (int i = 0; i < c.before; ++i) view.lines.push_back("old");
    for (int i = 0; i < c.added; ++i) AddLogMsg("x");
    PumpLog(view, SteppingClock());
    EXPECT_EQ(view.clears, c.emptied ? 1 : 0);
    EXPECT_EQ(view.lines.size(), c.emptied ? 0u : static_cast<size_t>(c.before + c.added));
    EXPECT_TRUE(TakePendingLog().empty());  // a burst is never kept back for later
  }
}

TEST_F(LogPumpTest, AFailingViewKeepsTheEntriesAndReleasesTheLock) {
  AddLogMsg("a");
  AddLogMsg("b");
  FakeView view;
  view.failAfter = 1;
  EXPECT_THROW(PumpLog(view, SteppingClock()), std::runtime_error);
  // The lock is free again: another thread can log.
  std::thread([] { AddLogMsg("c"); }).join();
  EXPECT_EQ(TakePendingLog(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ConnectCount, CaptionHasNoBlankAndNoLeadingZeros) {
  EXPECT_EQ(ConnectCountCaption(0), Gbk("当前连接数:0"));
  EXPECT_EQ(ConnectCountCaption(37), Gbk("当前连接数:37"));
}
