// Any bytes a publisher on the channel's subjects may send, as a broadcast, a presence, a
// departure and the headers beside them. Decoding never reads past the message (the sanitizers
// watch), and a message that decodes is exactly what encoding its parts gives back; one that
// does not decode leaves nothing half-made to use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ClusterWire.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each call gets a copy of its own, so that a read past the end is one past the allocation.
  const std::string message(reinterpret_cast<const char*>(data), size);
  // The same bytes as a relay's presence on the channel.
  if (const auto presence = ClusterWire::DecodePresence(message)) {
    Check(ClusterWire::EncodePresence(*presence) == message,
          "a decoded presence encodes to the same bytes");
  }
  if (const auto name = ClusterWire::DecodeDeparture(message)) {
    Check(ClusterWire::EncodeDeparture(*name) == message,
          "a decoded departure encodes to the same bytes");
  }
  // The same bytes cut in three as the values of a stamp's headers, each up to a NUL as the
  // client hands them over: one that parses is written back as it came.
  const size_t cut1 = size / 3, cut2 = 2 * size / 3;
  const auto value = [&message](size_t from, size_t to) {
    const std::string part = message.substr(from, to - from);
    return part.substr(0, part.find('\0'));
  };
  const std::string process = value(0, cut1);
  const std::string sequence = value(cut1, cut2);
  const std::string sent = value(cut2, size);
  if (const auto stamp = ClusterWire::ParseStamp(process.c_str(), sequence.c_str(), sent.c_str())) {
    Check(ClusterWire::FormatProcess(stamp->Process) == process, "the process reads back");
    Check(std::to_string(stamp->Sequence) == sequence && stamp->Sequence > 0, "the sequence");
    Check(std::to_string(stamp->SentMs) == sent && stamp->SentMs > 0, "the time");
  }
  const auto decoded = ClusterWire::Decode(message);
  if (!decoded) return 0;
  Check(!decoded->Origin.empty() && decoded->Origin.size() <= ClusterWire::MaxOriginBytes,
        "origin bounds");
  Check(decoded->Body.size() == decoded->Header.Length, "body is the header's length");
  const std::string again = ClusterWire::Encode(decoded->Origin, decoded->Header, decoded->Body);
  Check(again == message, "a decoded message encodes to the same bytes");
  return 0;
}
