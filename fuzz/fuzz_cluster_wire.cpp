// Any bytes a publisher on the channel's subjects may send, as a broadcast and as a presence. Decoding never reads past the
// message (the sanitizers watch), and a message that decodes is exactly what encoding its parts
// gives back; one that does not decode leaves nothing half-made to use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ClusterWire.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each call gets a copy of its own, so that a read past the end is one past the allocation.
  const std::string message(reinterpret_cast<const char*>(data), size);
  // The same bytes as a relay's presence on the channel.
  if (const auto presence = ClusterWire::DecodePresence(message)) {
    Check(ClusterWire::EncodePresence(*presence) == message,
          "a decoded presence encodes to the same bytes");
  }
  const auto decoded = ClusterWire::Decode(message);
  if (!decoded) return 0;
  Check(!decoded->Origin.empty() && decoded->Origin.size() <= ClusterWire::MaxOriginBytes, "origin bounds");
  Check(decoded->Body.size() == decoded->Header.Length, "body is the header's length");
  const std::string again = ClusterWire::Encode(decoded->Origin, decoded->Header, decoded->Body);
  Check(again == message, "a decoded message encodes to the same bytes");
  return 0;
}
