// A relay's name on its channel travels in front of every broadcast it publishes, in a field
// of the cluster message (ClusterWire.h) that holds at most this many bytes; the settings hold
// a name to it.
#pragma once

#include <cstddef>

namespace ClusterWire {

constexpr size_t MaxOriginBytes = 64;

}  // namespace ClusterWire
