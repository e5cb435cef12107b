/*
 * Gives the load its time readings in nanoseconds: a steady wall clock, and the CPU time of this
 * process or of another one, the latter read from /proc. The functions share no state, and each
 * CPU figure is a running total, so a cost is the difference of two readings.
 */
#include "fanout_clock.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace fanout {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

int64_t CpuSelfNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// schedstat has nanoseconds; /proc/<pid>/stat (clock ticks) is the fallback for kernels
// without it.
int64_t CpuOfPidNs(pid_t pid) {
  if (pid <= 0) return -1;
  const std::string base = "/proc/" + std::to_string(pid);
  int64_t sum = 0;
  bool any = false;
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread that ends after readdir named it has no file left to open and is left out of the
      // sum.
      if (FILE* f = std::fopen((base + "/task/" + e->d_name + "/schedstat").c_str(), "r")) {
        long long ns = 0;
        if (std::fscanf(f, "%lld", &ns) == 1) {
          sum += ns;
          any = true;
        }
        std::fclose(f);
      }
    }
    closedir(d);
  }
  if (any) return sum;
  FILE* f = std::fopen((base + "/stat").c_str(), "r");
  if (!f) return -1;
  char line[1024];
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return -1;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(line, ')');
  unsigned long long utime = 0, stime = 0;
  // After the state letter ten fields are skipped, which leaves utime and stime, fields 14 and 15.
  if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2)
    return -1;
  // With 100 ticks per second, a tick counts as 10,000,000 ns.
  return static_cast<int64_t>((utime + stime) * (kNsPerS / sysconf(_SC_CLK_TCK)));
}

}  // namespace fanout
