// Log-linear histogram of nanoseconds for the fan-out load.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace fanout {

// Exact below 128, then 64 steps per power of two (under 1.6 % error), so millions of
// deliveries cost a few kilobytes.
class THistogram {
 public:
  void Add(uint64_t v) {
    ++counts_[Bucket(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  uint64_t Count() const { return total_; }
  uint64_t Max() const { return max_; }
  // Value at quantile q (0..1): the middle of the bucket holding it.
  uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    const auto rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total_) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Middle(i), max_);
    }
    return max_;
  }

 private:
  static size_t Bucket(uint64_t v) {
    if (v < 128) return v;
    const int msb = 63 - std::countl_zero(v);
    const int shift = msb - 6;
    return 128 + static_cast<size_t>(msb - 7) * 64 + ((v >> shift) - 64);
  }
  static uint64_t Middle(size_t i) {
    if (i < 128) return i;
    const size_t msb = (i - 128) / 64 + 7;
    const size_t shift = msb - 6;
    const uint64_t sub = (i - 128) % 64 + 64;
    return (sub << shift) + (uint64_t{1} << shift) / 2;
  }

  std::array<uint64_t, 128 + 57 * 64> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

}  // namespace fanout
