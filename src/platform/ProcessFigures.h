// What the system knows of this process, as monitoring systems ask for it: its resident memory,
// its open descriptors and when it started. Read from /proc when asked; a few small reads.
#pragma once

#include <cstdint>
#include <optional>

struct TProcessFigures {
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openDescriptors;
  std::optional<double> startTimeSeconds;  // since the epoch
};

TProcessFigures ReadProcessFigures();
