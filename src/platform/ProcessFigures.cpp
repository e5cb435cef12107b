#include "platform/ProcessFigures.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first line of a small file, at most a few hundred bytes of it.
std::string FirstLine(const char* path) {
  std::string line;
  if (FILE* f = std::fopen(path, "re")) {
    char buffer[1024];
    if (std::fgets(buffer, sizeof buffer, f)) line = buffer;
    std::fclose(f);
  }
  return line;
}

std::optional<uint64_t> ResidentBytes() {
  unsigned long long size = 0, resident = 0;
  const std::string statm = FirstLine("/proc/self/statm");
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<uint64_t>(page);
}

std::optional<uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  const int own = ::dirfd(dir);
  uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The descriptor this count is read through is none of the process's own.
    if (std::to_string(own) == entry->d_name) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

// The kernel's boot time, seconds since the epoch.
std::optional<double> BootTime() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return std::nullopt;
  std::optional<double> boot;
  char line[512];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "btime %llu", &value) == 1) {
      boot = static_cast<double>(value);
      break;
    }
  }
  std::fclose(f);
  return boot;
}

std::optional<double> StartTime() {
  // The 22nd field, after the command in parentheses, which may hold blanks and parentheses.
  const std::string stat = FirstLine("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* rest = stat.c_str() + close + 1;
  unsigned long long ticks = 0;
  // Fields 3 to 21 skipped, 22 read.
  if (std::sscanf(rest,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                  "%llu",
                  &ticks) != 1) {
    return std::nullopt;
  }
  const long hertz = ::sysconf(_SC_CLK_TCK);
  const std::optional<double> boot = BootTime();
  if (hertz <= 0 || !boot) return std::nullopt;
  return *boot + static_cast<double>(ticks) / static_cast<double>(hertz);
}

}  // namespace

TProcessFigures ReadProcessFigures() {
  return {ResidentBytes(), OpenDescriptors(), StartTime()};
}
