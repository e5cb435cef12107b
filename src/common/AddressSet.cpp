#include "common/AddressSet.h"

#include <algorithm>
#include <bit>

#include "platform/StopScope.h"
#include "platform/Text.h"

namespace {

unsigned char Fold(char c) {
  return static_cast<unsigned char>(AsciiUpper(c));
}

// The folded bytes taken 8 at a time, each word mixed in with one multiplication, and a final
// mix so that every bit depends on every byte.
uint64_t HashAddress(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
  uint64_t h = s.size() * kMul;
  for (size_t i = 0; i < s.size(); i += 8) {
    uint64_t word = 0;
    for (size_t k = i; k < std::min(s.size(), i + 8); ++k) word = word << 8 | Fold(s[k]);
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

}  // namespace

size_t TAddressSet::Find(std::string_view address, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t indexMask = (uint32_t{1} << indexBits_) - 1;
  // The tag: the hash's top bits, as many as the entry number leaves free in a slot. A slot
  // whose tag differs cannot hold the address, and its entry is not read.
  const auto tag = static_cast<uint32_t>(hash >> (32 + indexBits_));
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot >> indexBits_) == tag &&
        EqualsIgnoringAsciiCase(list_[static_cast<int>((slot & indexMask) - 1)], address)) {
      return at;
    }
  }
}

TAddressSet::TAddressSet(TStringList list) : list_(std::move(list)) {
  const auto count = static_cast<uint32_t>(list_.Count());
  if (count == 0) return;
  // Entry numbers 1..count: at most 31 bits, a list counting its entries in an int.
  indexBits_ = static_cast<uint32_t>(std::bit_width(count));
  slots_.assign(std::bit_ceil(size_t{count} + count / 2 + 1), 0);
  // In batches: the hashes first, and the slots they go to asked for, so that the misses of a
  // large table's cache overlap instead of coming one after the other.
  constexpr uint32_t kBatch = 32;
  uint64_t hashes[kBatch];
  const size_t mask = slots_.size() - 1;
  TStopPoll poll;
  for (uint32_t first = 0; first < count; first += kBatch) {
    poll();
    const uint32_t n = std::min(kBatch, count - first);
    for (uint32_t k = 0; k < n; ++k) {
      hashes[k] = HashAddress(list_[static_cast<int>(first + k)]);
      __builtin_prefetch(&slots_[static_cast<size_t>(hashes[k]) & mask], 1);
    }
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t i = first + k;
      uint32_t& slot = slots_[Find(list_[static_cast<int>(i)], hashes[k])];
      if (slot != 0) continue;  // the same entry again
      const auto tag = static_cast<uint32_t>(hashes[k] >> (32 + indexBits_));
      slot = (i + 1) | tag << indexBits_;
    }
  }
}

bool TAddressSet::Contains(std::string_view address) const {
  if (slots_.empty()) return false;
  return slots_[Find(address, HashAddress(address))] != 0;
}
