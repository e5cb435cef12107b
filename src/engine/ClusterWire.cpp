/*
 * Builds and parses the three messages relays exchange, and reads the header values that go with
 * them. The encoders throw on fields out of bounds, while the decoders and parsers answer bad
 * input with nothing, since it comes from outside. Each decoder checks the size before it reads a
 * position that depends on a length byte, then demands an exact total. Decoded names, bodies and
 * versions are views, so the message must outlive them.
 */
#include "engine/ClusterWire.h"

#include <charconv>
#include <stdexcept>

namespace ClusterWire {

std::string Encode(std::string_view origin, const TPacketHeader& header, std::string_view body) {
  if (origin.empty() || origin.size() > MaxOriginBytes || body.size() != header.Length) {
    throw std::invalid_argument("ClusterWire::Encode: origin or body out of bounds");
  }
  // Sized in full first, so each part is copied to its final offset. With a 5-byte origin the
  // packet header starts at 8 and the body at 32.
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
  // Through uint8_t, because a plain char may be signed and a length of 128 or more would turn
  // into a huge size_t.
  const size_t n = static_cast<uint8_t>(message[2]);
  // TPacketHeader::Decode checks no size itself, so its 24 bytes must be known to be there before
  // the call.
  if (n == 0 || n > MaxOriginBytes || message.size() < HeadSize + n + TPacketHeader::Size) {
    return std::nullopt;
  }
  TRemoteBroadcast out;
  out.Origin = message.substr(HeadSize, n);
  out.Header = TPacketHeader::Decode(message.data() + HeadSize + n);
  out.Body = message.substr(HeadSize + n + TPacketHeader::Size);
  // Body is all that remains after the header, so comparing it with Length refuses a cut message
  // and one with extra bytes alike.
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
  // The 10 fixed bytes are the head's 3, 2 for Peers, 4 for UptimeSeconds and 1 for the version's
  // length.
  out.reserve(10 + p.Name.size() + p.Version.size());
  out += static_cast<char>(PresenceMagic);
  out += static_cast<char>(Version);
  out += static_cast<char>(p.Name.size());
  out += p.Name;
  // Low byte first: 300 peers go out as 2C 01.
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
  // 10 + n bytes reach as far as the version's length byte at 9 + n, so the reads below stay
  // inside the message.
  if (n == 0 || n > MaxOriginBytes || m.size() < 10 + n) return std::nullopt;
  const auto byte = [m](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(m[i])); };
  TPresence p;
  p.Name = m.substr(3, n);
  p.Peers = static_cast<uint16_t>(byte(3 + n) | byte(4 + n) << 8);
  // byte gives uint32_t, so shifting the top byte by 24 cannot run into a sign bit.
  p.UptimeSeconds = byte(5 + n) | byte(6 + n) << 8 | byte(7 + n) << 16 | byte(8 + n) << 24;
  const size_t v = byte(9 + n);
  if (v > MaxVersionBytes || m.size() != 10 + n + v) return std::nullopt;
  p.Version = m.substr(10 + n, v);
  // Printable ASCII only. A byte from 0x80 up fails whether char is signed (below 0x20) or
  // unsigned (above 0x7E).
  for (const char c : p.Version) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return p;
}

std::string EncodeDeparture(std::string_view name) {
  if (name.empty() || name.size() > MaxOriginBytes) {
    throw std::invalid_argument("ClusterWire::EncodeDeparture: name out of bounds");
  }
  std::string out;
  out.reserve(HeadSize + name.size());
  out += static_cast<char>(DepartureMagic);
  out += static_cast<char>(Version);
  out += static_cast<char>(name.size());
  out += name;
  return out;
}

std::optional<std::string_view> DecodeDeparture(std::string_view m) {
  if (m.size() < HeadSize + 1 || m.size() > MaxDepartureSize) return std::nullopt;
  if (static_cast<uint8_t>(m[0]) != DepartureMagic || static_cast<uint8_t>(m[1]) != Version) {
    return std::nullopt;
  }
  // One comparison also bounds the name: the size check above leaves 1 to MaxOriginBytes bytes
  // after the head.
  if (static_cast<uint8_t>(m[2]) != m.size() - HeadSize) return std::nullopt;
  return m.substr(HeadSize);
}

std::string FormatProcess(uint64_t process) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit back, so the leading zeros stay: 0x2A becomes fourteen zeros and
  // "2a".
  for (int i = 15; i >= 0; --i, process >>= 4) out[static_cast<size_t>(i)] = kHex[process & 0xF];
  return out;
}

std::optional<uint64_t> ParseProcess(std::string_view value) {
  if (value.size() != 16) return std::nullopt;
  // from_chars would also take upper-case digits, so the alphabet is checked first.
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t process = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), process, 16);
  if (ec != std::errc() || end != value.data() + value.size() || process == 0) return std::nullopt;
  return process;
}

namespace {

// A decimal number as written by to_string: digits only, no leading zero, that fits.
template <typename T>
std::optional<T> Decimal(std::string_view value) {
  // Checking the first character keeps out a minus sign, which from_chars accepts for int64_t. A
  // lone "0" passes here and is left to ParseStamp.
  if (value.empty() || value.size() > 19 || value.front() < '0' || value.front() > '9' ||
      (value.front() == '0' && value.size() > 1)) {
    return std::nullopt;
  }
  T n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Nineteen digits can still exceed int64_t, which ec reports; the end check refuses a tail, as
  // in "12x".
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<TStamp> ParseStamp(const char* process, const char* sequence, const char* sent) {
  // Must come first: a string_view cannot be made from a null pointer.
  if (process == nullptr || sequence == nullptr || sent == nullptr) return std::nullopt;
  const auto p = ParseProcess(process);
  const auto seq = Decimal<uint64_t>(sequence);
  const auto ms = Decimal<int64_t>(sent);
  if (!p || !seq || *seq == 0 || !ms || *ms == 0) return std::nullopt;
  return TStamp{*p, *seq, *ms};
}

}  // namespace ClusterWire
