// The status page's ten minutes of traffic: what the counters grew by lands in the seconds it
// was counted in, an idle stretch reads as zeros, and nothing older than ten minutes is shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "common/TrafficRing.h"

namespace {

constexpr int64_t kStart = 1000000;

// The last n seconds of a series before its end, oldest first.
std::vector<uint64_t> Tail(const std::vector<uint64_t>& values, size_t n) {
  return std::vector<uint64_t>(values.end() - static_cast<std::ptrdiff_t>(n), values.end());
}

TEST(TrafficRing, EachSecondGetsWhatWasCountedInItAndALateLookSharesItOut) {
  TTrafficRing ring(kStart, {5, 50});  // counted before the ring began: never shown
  EXPECT_TRUE(ring.Close(kStart + 1, {15, 150}));
  EXPECT_TRUE(ring.Close(kStart + 2, {18, 180}));
  // Looked at again within the same second: left for the next look.
  EXPECT_FALSE(ring.Close(kStart + 2, {19, 190}));
  // A look three seconds late: 12 broadcasts over three seconds, the remainder in the last.
  EXPECT_TRUE(ring.Close(kStart + 5, {30, 301}));
  EXPECT_FALSE(ring.Close(kStart + 6, {30, 301}));
  EXPECT_EQ(ring.ClosedUpTo(), kStart + 6);

  const TTrafficRing::TSeries s = ring.Last(kStart + 6);
  ASSERT_EQ(s.Broadcasts.size(), TTrafficRing::kSeconds);
  ASSERT_EQ(s.Deliveries.size(), TTrafficRing::kSeconds);
  EXPECT_EQ(s.End, kStart + 6);
  EXPECT_EQ(Tail(s.Broadcasts, 7), (std::vector<uint64_t>{0, 10, 3, 4, 4, 4, 0}));
  EXPECT_EQ(Tail(s.Deliveries, 7), (std::vector<uint64_t>{0, 100, 30, 40, 40, 41, 0}));
  // Every broadcast counted since the start is in the series once.
  EXPECT_EQ(std::accumulate(s.Broadcasts.begin(), s.Broadcasts.end(), uint64_t{0}), 25u);
  // Seconds not looked at yet are not guessed.
  EXPECT_EQ(Tail(ring.Last(kStart + 9).Broadcasts, 4), (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(TrafficRing, AnIdleStretchReadsAsZerosAndTheTenMinutesBeforeAreForgotten) {
  TTrafficRing ring(kStart);
  for (int64_t s = 1; s <= 600; ++s) ring.Close(kStart + s, {static_cast<uint64_t>(s) * 7, 0});
  EXPECT_EQ(ring.Last(kStart + 600).Broadcasts, std::vector<uint64_t>(600, 7));

  // Idle from then on; counting starts again 300 seconds later, in that second.
  ring.Resume(kStart + 900);
  ring.Close(kStart + 901, {600 * 7 + 2, 0});
  const std::vector<uint64_t> b = ring.Last(kStart + 901).Broadcasts;
  EXPECT_EQ(std::vector<uint64_t>(b.begin(), b.begin() + 299), std::vector<uint64_t>(299, 7));
  EXPECT_EQ(std::accumulate(b.begin() + 299, b.end() - 1, uint64_t{0}), 0u) << "idle";
  EXPECT_EQ(b.back(), 2u);

  // Idle for longer than the ring holds: nothing of before is left.
  ring.Resume(kStart + 5000);
  EXPECT_EQ(ring.Last(kStart + 5000).Broadcasts, std::vector<uint64_t>(600, 0));
  // A look after a long stall writes only the last ten minutes of it.
  ring.Close(kStart + 7000, {600 * 7 + 2 + 2000, 0});
  EXPECT_EQ(ring.Last(kStart + 7000).Broadcasts, std::vector<uint64_t>(600, 1));
}

}  // namespace
