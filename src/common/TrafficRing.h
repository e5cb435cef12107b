// Broadcasts relayed and copies delivered, second by second over the last ten minutes, for the
// status page's chart. Kept from the counters the relay has anyway: once a second while they
// move, the growth since the last look is written into the second it fell in, so nothing is
// added to the path of a broadcast. A relay with nothing to count is not looked at: the
// seconds it spent idle are written as zeros when it is looked at again.
//
// Seconds are numbered on any steady count (the service's: seconds of the steady clock). Not
// thread safe, but in loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct TTrafficCount {
  uint64_t Broadcasts = 0;
  uint64_t Deliveries = 0;
  bool operator==(const TTrafficCount&) const = default;
};

class TTrafficRing {
 public:
  static constexpr size_t kSeconds = 600;

  struct TSeries {
    int64_t End = 0;                               // the second after the last one given
    std::vector<uint64_t> Broadcasts, Deliveries;  // kSeconds each, the oldest first
  };

  // Counting starts at second start with the counters at total.
  explicit TTrafficRing(int64_t start = 0, TTrafficCount total = {});

  // The counters stood at total when second began: what they grew by since the last look is
  // spread evenly over the seconds since then (one, unless the look came late). Whether they
  // grew. A look within the second of the last one is left for the next.
  bool Close(int64_t second, TTrafficCount total);
  // The counters have not moved since the last look until second, which has begun: the
  // seconds in between were idle, and what they grow by from now on belongs to second on.
  void Resume(int64_t second);
  // The seconds looked at so far are those before this one.
  int64_t ClosedUpTo() const { return closed_; }

  // The kSeconds seconds before end, as far as they have been looked at (the others are 0).
  TSeries Last(int64_t end) const;

 private:
  void Write(int64_t second, TTrafficCount count);

  int64_t closed_;
  TTrafficCount total_;
  std::array<TTrafficCount, kSeconds> slots_{};
};
