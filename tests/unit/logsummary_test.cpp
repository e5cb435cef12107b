// Storms of one kind of log line: the first few written as they are, the rest summed up once a
// window, and no flush asked for while nothing is held back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/LogQueue.h"
#include "common/LogSummary.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Runs a summary on a clock that moves only when a test moves it, so that window ends are hit to
// the millisecond. What is written is read back from the queue.
class LogSummaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Counts how often the summary asks for a flush; the tests then call Flush themselves.
    summary_.SetOnHeld([this] { ++armed_; });
  }
  std::vector<std::string> TakePendingLog() { return log_.TakePending(); }

  // n lines of the kind about the subject; how many were written.
  int Log(int kind, const std::string& subject, int n = 1) {
    int written = 0;
    for (int i = 0; i < n; ++i) {
      written += summary_.Log(kind, subject, "line " + std::to_string(kind) + " " + subject);
    }
    return written;
  }

  TLogQueue log_;
  TLogSummary::TTime now_{1h};
  int armed_ = 0;
  // Three lines of a kind are written per window of 1000ms. It is declared last because it is
  // built from the queue and its callbacks use the members above.
  TLogSummary summary_{log_, 3, 1000ms,
                       [](int kind, std::string_view subject, uint64_t count) {
                         return "line " + std::to_string(kind) + " " + std::string(subject) + " +" +
                                std::to_string(count);
                       },
                       [this] { return now_; }};
};

}  // namespace

TEST_F(LogSummaryTest, TheFirstLinesOfAKindAreWrittenAndTheRestSummedUpPerSubject) {
  EXPECT_EQ(Log(1, "a", 2), 2);
  // The limit is per kind and not per subject: two lines about "a" and one about "b" use up all
  // three.
  EXPECT_EQ(Log(1, "b", 1), 1);
  EXPECT_FALSE(summary_.Due()) << "nothing held back: no flush to arm";
  EXPECT_EQ(armed_, 0);
  now_ += 400ms;
  EXPECT_EQ(Log(1, "b", 5), 0);
  EXPECT_EQ(Log(1, "a", 2), 0);
  EXPECT_EQ(Log(2, "a", 1), 1) << "another kind has its own window";
  EXPECT_EQ(armed_, 1) << "one flush asked for, however many are held back";
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a", "line 1 a", "line 1 b", "line 2 a"}));

  ASSERT_TRUE(summary_.Due());
  // The window runs from the first line written, not from the first one held back 400ms later.
  EXPECT_EQ(*summary_.Due(), TLogSummary::TTime(1h) + 1000ms);
  now_ += 599ms;
  summary_.Flush();
  EXPECT_EQ(TakePendingLog(), Lines{}) << "the window has not ended";
  now_ += 1ms;
  summary_.Flush();
  // Subjects come in the order in which they were first held back, so "b" is ahead of "a".
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 b +5", "line 1 a +2"}));
  EXPECT_FALSE(summary_.Due());
}

TEST_F(LogSummaryTest, AStormThatLastsIsASummaryPerWindowAndAQuietWindowEndsIt) {
  Log(1, "a", 10);
  EXPECT_EQ(armed_, 1);
  now_ += 1000ms;
  summary_.Flush();
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a", "line 1 a", "line 1 a", "line 1 a +7"}));
  // Still going: counted from the first line of the next window on.
  now_ += 300ms;
  EXPECT_EQ(Log(1, "a", 4), 0);
  EXPECT_EQ(armed_, 2);
  // The second window follows on from the first at 1000ms, although its first line came only at
  // 1300ms.
  EXPECT_EQ(*summary_.Due(), TLogSummary::TTime(1h) + 2000ms);
  now_ += 700ms;
  summary_.Flush();
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a +4"}));
  // A window without a line of the kind: the next ones are written again.
  now_ += 1000ms;
  summary_.Flush();
  // The window from 2000ms to 3000ms had no line, so the allowance of three is back and the fourth
  // line is held.
  EXPECT_EQ(Log(1, "a", 4), 3);
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a", "line 1 a", "line 1 a"}));
}

TEST_F(LogSummaryTest, ALineAfterItsWindowEndedComesAfterTheSummaryEvenBeforeTheFlush) {
  Log(1, "a", 5);
  Log(2, "x", 4);
  TakePendingLog();
  now_ += 1500ms;
  // Held back itself, yet the call first writes the summary of the ended window. The +2 therefore
  // does not include this line, which turns up as +1 at the end.
  EXPECT_EQ(Log(1, "a", 1), 0) << "the storm goes on";
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a +2"}));
  summary_.Flush();
  // Kind 2 had no new line to push its summary out, so it waited for the flush.
  EXPECT_EQ(TakePendingLog(), (Lines{"line 2 x +1"}));
  now_ += 1000ms;
  summary_.Flush();
  EXPECT_EQ(TakePendingLog(), (Lines{"line 1 a +1"}));
}

TEST_F(LogSummaryTest, SubjectsPastTheBoundAreCountedTogether) {
  Log(1, "first", 3);
  // Three subjects more than are kept apart, with 2 lines each, give the 6 of the common count.
  for (size_t i = 0; i < TLogSummary::kSubjectsPerKind + 3; ++i) Log(1, std::to_string(i), 2);
  TakePendingLog();
  summary_.FlushAll();
  Lines expected;
  for (size_t i = 0; i < TLogSummary::kSubjectsPerKind; ++i) {
    expected.push_back("line 1 " + std::to_string(i) + " +2");
  }
  // The common count has an empty subject, hence the two blanks in a row.
  expected.push_back("line 1  +6");
  EXPECT_EQ(TakePendingLog(), expected) << "written at once, the window not ended";
  EXPECT_FALSE(summary_.Due());
}

TEST(LogSummary, OneLineAMinuteAtMost) {
  TLogQueue log;
  TLogSummary::TTime now{};
  TLogSummary minute(
      log, 1, 60s, [](int, std::string_view, uint64_t n) { return std::to_string(n); },
      [&] { return now; });
  for (int second = 0; second < 300; ++second) {
    now = TLogSummary::TTime{} + std::chrono::seconds(second);
    // Flushed before the line of the same second is logged, so the line at second 60 belongs to
    // the next window. That gives 59 for seconds 1 to 59, then 60 for seconds 60 to 119.
    if (const auto due = minute.Due(); due && *due <= now) minute.Flush();
    // Bursts for two minutes, then none, then one more.
    if (second < 120 || second == 250) minute.Log(0, "", "named");
  }
  EXPECT_EQ(log.TakePending(), (Lines{"named", "59", "60", "named"}));
}
