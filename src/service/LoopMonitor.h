// How long the event loop stays away from its wait for events: each turn, from the moment its
// poll returns to the moment it polls again, is a time in which any event that came had to
// wait. Measured around the poll itself, so it costs two clock reads per turn and never wakes
// an idle loop.
//
// Qt's signals awake and aboutToBlock do not bracket a turn: with the GLib dispatcher (Qt's
// choice on Linux) both fire outside the iteration that waits and dispatches, and with the
// plain Unix one the sockets are dispatched after aboutToBlock. So the hook is GLib's own poll
// function of the loop's context; a loop on another dispatcher goes unmeasured.
//
// Not thread safe, but in loop: everything here runs on the thread of the loop it watches.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class TLoopMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // Upper bounds of the histogram's buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 12> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.5,    2.5};
  // The longest turn is kept for the last minute, in slots of this many seconds.
  static constexpr int kSlotSeconds = 10;
  static constexpr int kSlots = 60 / kSlotSeconds;

  struct TStats {
    bool measured = false;
    // The longest turn of the last minute (its slots), in seconds.
    double longestLastMinute = 0;
    // Turns per bucket (not cumulative); the last is past every bound.
    std::array<uint64_t, kBounds.size() + 1> buckets{};
    double sumSeconds = 0;
    uint64_t count = 0;
  };

  TLoopMonitor() = default;
  ~TLoopMonitor();
  TLoopMonitor(const TLoopMonitor&) = delete;
  TLoopMonitor& operator=(const TLoopMonitor&) = delete;

  // Hooks the current thread's loop, when its dispatcher allows; one monitor at a time. False
  // when the loop cannot be measured.
  bool Install();

  // One turn that took busy, ending at now.
  void Record(Clock::duration busy, Clock::time_point now);
  TStats Stats(Clock::time_point now) const;

 private:
  struct TSlot {
    int64_t index = -1;
    Clock::duration longest{};
  };

  static int64_t SlotIndex(Clock::time_point t);

  bool installed_ = false;
  std::array<TSlot, kSlots> slots_{};
  std::array<uint64_t, kBounds.size() + 1> buckets_{};
  Clock::duration sum_{};
  uint64_t count_ = 0;
};
