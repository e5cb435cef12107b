/*
 * Tells new sequence numbers from repeats with a ring of bits and the newest number per process.
 * First takes the record from Find, which moves it to the front of the age list or creates it. Map
 * and list hold the same processes and must change together.
 */
#include "engine/DeliveredSequences.h"

namespace {

constexpr uint64_t kWords = TDeliveredSequences::kWindow / 64;

bool Test(const std::vector<uint64_t>& bits, uint64_t n) {
  const uint64_t i = n % TDeliveredSequences::kWindow;
  return (bits[i / 64] >> (i % 64)) & 1;
}
void Set(std::vector<uint64_t>& bits, uint64_t n) {
  const uint64_t i = n % TDeliveredSequences::kWindow;
  bits[i / 64] |= uint64_t{1} << (i % 64);
}
void Clear(std::vector<uint64_t>& bits, uint64_t n) {
  const uint64_t i = n % TDeliveredSequences::kWindow;
  bits[i / 64] &= ~(uint64_t{1} << (i % 64));
}

}  // namespace

TDeliveredSequences::TProcess& TDeliveredSequences::Find(uint64_t process) {
  auto it = processes_.find(process);
  if (it != processes_.end()) {
    byAge_.splice(byAge_.begin(), byAge_, it->second.age);
    return it->second;
  }
  if (processes_.size() >= kMaxProcesses) {
    // The list's last entry supplies the key, so it is popped second.
    processes_.erase(byAge_.back());
    byAge_.pop_back();
  }
  byAge_.push_front(process);
  TProcess& p = processes_[process];
  p.seen.assign(kWords, 0);
  p.age = byAge_.begin();
  return p;
}

bool TDeliveredSequences::First(uint64_t process, uint64_t sequence) {
  TProcess& p = Find(process);
  if (sequence > p.newest) {
    // What falls out of the window as it moves on is forgotten.
    if (sequence - p.newest >= kWindow) {
      p.seen.assign(kWords, 0);
    } else {
      // Going from 20000 to 20003 clears 20001 and 20002, whose bits may still stand for 3617 and
      // 3618.
      for (uint64_t n = p.newest + 1; n < sequence; ++n) Clear(p.seen, n);
    }
    p.newest = sequence;
    Set(p.seen, sequence);
    return true;
  }
  if (p.newest - sequence >= kWindow || Test(p.seen, sequence)) return false;
  Set(p.seen, sequence);
  return true;
}
