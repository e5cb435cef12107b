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

std::string EncodePresence(const TPresence& p) {
  if (p.Name.empty() || p.Name.size() > MaxOriginBytes || p.Version.size() > MaxVersionBytes) {
    throw std::invalid_argument("ClusterWire::EncodePresence: name or version out of bounds");
  }
  std::string out;
  out.reserve(10 + p.Name.size() + p.Version.size());
  out += static_cast<char>(PresenceMagic);
  out += static_cast<char>(Version);
  out += static_cast<char>(p.Name.size());
  out += p.Name;
  for (int i = 0; i < 2; ++i) out += static_cast<char>((p.Peers >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((p.UptimeSeconds >> (8 * i)) & 0xFF);
  out += static_cast<char>(p.Version.size());
  out += p.Version;
  return out;
}

std::optional<TPresence> DecodePresence(std::string_view m) {
  if (m.size() < 10 || m.size() > MaxPresenceSize) return std::nullopt;
  if (static_cast<uint8_t>(m[0]) != PresenceMagic || static_cast<uint8_t>(m[1]) != Version) {
    return std::nullopt;
  }
  const size_t n = static_cast<uint8_t>(m[2]);
  if (n == 0 || n > MaxOriginBytes || m.size() < 10 + n) return std::nullopt;
  const auto byte = [m](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(m[i])); };
  TPresence p;
  p.Name = m.substr(3, n);
  p.Peers = static_cast<uint16_t>(byte(3 + n) | byte(4 + n) << 8);
  p.UptimeSeconds = byte(5 + n) | byte(6 + n) << 8 | byte(7 + n) << 16 | byte(8 + n) << 24;
  const size_t v = byte(9 + n);
  if (v > MaxVersionBytes || m.size() != 10 + n + v) return std::nullopt;
  p.Version = m.substr(10 + n, v);
  for (const char c : p.Version) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return p;
}

}  // namespace ClusterWire
