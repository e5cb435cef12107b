#include "ClusterWire.h"

#include <stdexcept>

namespace ClusterWire {

std::string Encode(std::string_view origin, const TPacketHeader& header, std::string_view body) {
  if (origin.empty() || origin.size() > MaxOriginBytes || body.size() != header.Length) {
    throw std::invalid_argument("ClusterWire::Encode: origin or body out of bounds");
  }
  std::string out(HeadSize + origin.size() + TPacketHeader::Size + body.size(), '\0');
  out[0] = static_cast<char>(Magic);
  out[1] = static_cast<char>(Version);
  out[2] = static_cast<char>(origin.size());
  origin.copy(out.data() + HeadSize, origin.size());
  header.Encode(out.data() + HeadSize + origin.size());
  body.copy(out.data() + HeadSize + origin.size() + TPacketHeader::Size, body.size());
  return out;
}

std::optional<TRemoteBroadcast> Decode(std::string_view message) {
  if (message.size() < HeadSize || message.size() > MaxMessageSize) return std::nullopt;
  if (static_cast<uint8_t>(message[0]) != Magic || static_cast<uint8_t>(message[1]) != Version) {
    return std::nullopt;
  }
  const size_t n = static_cast<uint8_t>(message[2]);
  if (n == 0 || n > MaxOriginBytes || message.size() < HeadSize + n + TPacketHeader::Size) {
    return std::nullopt;
  }
  TRemoteBroadcast out;
  out.Origin = message.substr(HeadSize, n);
  out.Header = TPacketHeader::Decode(message.data() + HeadSize + n);
  out.Body = message.substr(HeadSize + n + TPacketHeader::Size);
  if (out.Header.Ident != IdentBroadcast || out.Body.size() != out.Header.Length ||
      out.Body.size() < BroadcastPrefixSize) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ClusterWire
