/*
 * Keeps the per-second growth of two running counters in a ring of kSeconds slots. Close and
 * Resume move closed_ forward and fill the seconds passed over, with shares of the growth or with
 * zeros; Last copies out a window, reading only slots still within kSeconds before closed_.
 */
#include "common/TrafficRing.h"

#include <algorithm>

namespace {

// A negative second leaves a negative remainder in C++; adding n mends that, so -1 gives slot 599.
size_t SlotOf(int64_t second) {
  const auto n = static_cast<int64_t>(TTrafficRing::kSeconds);
  return static_cast<size_t>((second % n + n) % n);
}

}  // namespace

TTrafficRing::TTrafficRing(int64_t start, TTrafficCount total) : closed_(start), total_(total) {}

bool TTrafficRing::Close(int64_t second, TTrafficCount total) {
  if (second <= closed_) return false;
  const TTrafficCount grew{total.Broadcasts - total_.Broadcasts,
                           total.Deliveries - total_.Deliveries};
  const auto seconds = static_cast<uint64_t>(second - closed_);
  const TTrafficCount each{grew.Broadcasts / seconds, grew.Deliveries / seconds};
  // Only the last kSeconds can be kept; the rest of a long gap is never shown.
  for (int64_t s = std::max(closed_, second - static_cast<int64_t>(kSeconds)); s < second; ++s) {
    TTrafficCount count = each;
    // The last second takes the division's leftover: growth of 10 over three seconds is written as
    // 3, 3, 4.
    if (s == second - 1) {
      count.Broadcasts += grew.Broadcasts % seconds;
      count.Deliveries += grew.Deliveries % seconds;
    }
    Write(s, count);
  }
  total_ = total;
  closed_ = second;
  return !(grew == TTrafficCount{});
}

void TTrafficRing::Resume(int64_t second) {
  if (second <= closed_) return;
  for (int64_t s = std::max(closed_, second - static_cast<int64_t>(kSeconds)); s < second; ++s) {
    Write(s, {});
  }
  // total_ stays as it was, so later growth is still measured from the last Close.
  closed_ = second;
}

TTrafficRing::TSeries TTrafficRing::Last(int64_t end) const {
  TSeries series;
  series.End = end;
  series.Broadcasts.reserve(kSeconds);
  series.Deliveries.reserve(kSeconds);
  // Slots of seconds before this have been reused for newer ones.
  const int64_t kept = closed_ - static_cast<int64_t>(kSeconds);
  for (int64_t s = end - static_cast<int64_t>(kSeconds); s < end; ++s) {
    const bool known = s >= kept && s < closed_;
    const TTrafficCount count = known ? slots_[SlotOf(s)] : TTrafficCount{};
    series.Broadcasts.push_back(count.Broadcasts);
    series.Deliveries.push_back(count.Deliveries);
  }
  return series;
}

void TTrafficRing::Write(int64_t second, TTrafficCount count) {
  slots_[SlotOf(second)] = count;
}
