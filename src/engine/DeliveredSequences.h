// Which broadcasts of each publishing relay process were delivered lately, by their sequence
// numbers: a broadcast that comes twice (published again after the link moved to another
// server, or heard on two connections while the link moves back to its first server) is
// delivered once.
//
// Bounded: the last kWindow numbers of each process are remembered, for kMaxProcesses
// processes at most; the one heard least lately gives its place to a new one.
// Not thread safe, but in loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

class TDeliveredSequences {
 public:
  // More than a publisher ever sends again after a failover (its outbox holds 8192).
  static constexpr uint64_t kWindow = 16384;
  static constexpr size_t kMaxProcesses = 1024;

  // True the first time this (process, sequence) is offered, and it is then remembered; false
  // for a repeat, or for a number so far behind the newest of its process that it cannot tell.
  bool First(uint64_t process, uint64_t sequence);

  size_t Processes() const { return processes_.size(); }

 private:
  struct TProcess {
    uint64_t newest = 0;
    std::vector<uint64_t> seen;  // kWindow bits, by sequence modulo kWindow
    std::list<uint64_t>::iterator age;
  };
  TProcess& Find(uint64_t process);

  std::unordered_map<uint64_t, TProcess> processes_;
  std::list<uint64_t> byAge_;  // heard most lately first
};
