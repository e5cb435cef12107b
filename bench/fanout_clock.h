// Clocks of the fan-out load: wall time, and CPU time of itself and of the server measured.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace fanout {

constexpr int64_t kNsPerS = 1'000'000'000;

int64_t NowNs();      // CLOCK_MONOTONIC
int64_t CpuSelfNs();  // this process, every thread
// Every thread of pid; -1 when the process is gone.
int64_t CpuOfPidNs(pid_t pid);

}  // namespace fanout
