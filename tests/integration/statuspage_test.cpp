// The status page's pieces that the end-to-end tests reach only in part: how a log line is cut
// for the page, and how the loop's turns are timed and kept for the last minute.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <string>
#include <thread>

#include "service/LoopMonitor.h"
#include "status/StatusSnapshot.h"

namespace {

using namespace std::chrono_literals;

std::string Times(size_t n, const std::string& piece) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(PageLine, IsCutAtItsBoundOfCharactersNeverInsideOne) {
  struct Case {
    const char* what;
    std::string line;
    std::string shown;
  };
  const std::string mark = kCutMark;
  const Case cases[] = {
      {"short", "[08:00:00] 攻城", "[08:00:00] 攻城"},
      {"exactly the bound", std::string(1000, '&'), std::string(1000, '&')},
      {"one past it", std::string(1001, '&'), std::string(1000, '&') + mark},
      {"three-byte characters", Times(1500, "城"), Times(1000, "城") + mark},
      {"four-byte characters", Times(1001, "😀"), Times(1000, "😀") + mark},
      {"a character across the byte of the bound", std::string(999, 'a') + "中文",
       std::string(999, 'a') + "中" + mark},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutForPage(c.line), c.shown) << c.what;
  }
}

TEST(LoopMonitor, KeepsTheLongestTurnOfTheLastMinuteAndEveryTurnInItsBucket) {
  TLoopMonitor monitor;
  const auto t0 = TLoopMonitor::Clock::time_point{} + 1000h;
  monitor.Record(200ms, t0);
  monitor.Record(50us, t0 + 1s);
  monitor.Record(3ms, t0 + 20s);

  const TLoopMonitor::TStats soon = monitor.Stats(t0 + 30s);
  EXPECT_DOUBLE_EQ(soon.longestLastMinute, 0.2);
  EXPECT_EQ(soon.count, 3u);
  EXPECT_NEAR(soon.sumSeconds, 0.20305, 1e-9);
  // 50 µs in the first bucket (0.1 ms), 3 ms in the one up to 5 ms, 200 ms in the one up to 0.5 s.
  const auto bucketOf = [](double seconds) {
    size_t i = 0;
    while (i < TLoopMonitor::kBounds.size() && seconds > TLoopMonitor::kBounds[i]) ++i;
    return i;
  };
  for (size_t i = 0; i < soon.buckets.size(); ++i) {
    const uint64_t expected = (i == bucketOf(50e-6)) + (i == bucketOf(3e-3)) + (i == bucketOf(0.2));
    EXPECT_EQ(soon.buckets[i], expected) << i;
  }
  // A minute on, the long turn has left the window; the histogram keeps every turn.
  const TLoopMonitor::TStats later = monitor.Stats(t0 + 75s);
  EXPECT_DOUBLE_EQ(later.longestLastMinute, 0.003);
  EXPECT_EQ(later.count, 3u);
  EXPECT_DOUBLE_EQ(monitor.Stats(t0 + 200s).longestLastMinute, 0);
  // A slot reused ten minutes on starts afresh.
  monitor.Record(1ms, t0 + 600s);
  EXPECT_DOUBLE_EQ(monitor.Stats(t0 + 600s).longestLastMinute, 0.001);
}

TEST(LoopMonitor, TimesTheTurnsOfTheRealLoopAndNothingWhileItWaits) {
  TLoopMonitor monitor;
  ASSERT_TRUE(monitor.Install()) << "Qt's loop here runs on GLib";
  TLoopMonitor second;
  EXPECT_FALSE(second.Install()) << "one at a time";

  // Runs the loop as the program does, waiting for events, for a while.
  const auto run = [](std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
  };
  // A loop that only waits has no long turn, however long it waits.
  run(300ms);
  const auto idle = monitor.Stats(TLoopMonitor::Clock::now());
  EXPECT_GT(idle.count, 0u);
  EXPECT_LT(idle.longestLastMinute, 0.1);

  QTimer::singleShot(0, [] { std::this_thread::sleep_for(150ms); });
  run(300ms);
  const auto busy = monitor.Stats(TLoopMonitor::Clock::now());
  EXPECT_GE(busy.longestLastMinute, 0.15);
  EXPECT_LT(busy.longestLastMinute, 1.0);
  EXPECT_GT(busy.count, idle.count);
}

}  // namespace
