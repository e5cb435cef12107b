// Connection identities that no two connections of one run share.
//
// The kernel gives a new connection the lowest free descriptor, often the very number a
// connection that has just gone had; work still queued for the old one would then pass for
// the new one's. An identity from a counter is never reused while the run lasts, short of
// 2^31 connections; when the counter wraps it skips the values still held.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_set>

class TConnectionIds {
 public:
  // Identities run from 1 to last, then round again.
  explicit TConnectionIds(int32_t last = std::numeric_limits<int32_t>::max()) : last_(last) {}

  // A positive identity that no live connection holds. There must be one free: far fewer
  // connections can be open than there are identities.
  int32_t Take();
  // The connection has gone: its identity may come round again after the counter wraps.
  void Release(int32_t id) { held_.erase(id); }

 private:
  const int32_t last_;
  int32_t next_ = 1;
  std::unordered_set<int32_t> held_;
};
