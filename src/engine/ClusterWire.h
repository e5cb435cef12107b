// A broadcast as it travels between relays, one NATS message on the channel's subject:
//
//   0       1   magic 0x5A ('Z')
//   1       1   version, 1
//   2       1   n, bytes of the origin relay's name: 1 to 64
//   3       n   the origin relay's name
//   3+n     24  the packet header as the peer sent it (Length, name, Ident 1)
//   27+n    L   the body as the peer sent it: L is the header's Length, at least 6
//
// Nothing follows: a message is exactly 27 + n + L bytes, at most 65,626. Anything else on
// the subject (another version included) is not a broadcast and goes no further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ClusterName.h"
#include "engine/Packet.h"

namespace ClusterWire {

constexpr uint8_t Magic = 0x5A;
constexpr uint8_t Version = 1;
constexpr size_t HeadSize = 3;
constexpr size_t MaxMessageSize = HeadSize + MaxOriginBytes + TPacketHeader::Size + MaxBodyLength;

// origin must be 1 to MaxOriginBytes bytes and body header.Length bytes; throws
// std::invalid_argument otherwise.
std::string Encode(std::string_view origin, const TPacketHeader& header, std::string_view body);

// Views into the message it was decoded from.
struct TRemoteBroadcast {
  std::string_view Origin;
  TPacketHeader Header;
  std::string_view Body;
};

// The broadcast, or nothing when the message is not a well-formed one of this version.
std::optional<TRemoteBroadcast> Decode(std::string_view message);

// A relay saying it is there, on the channel's presence subject, every few seconds:
//
//   0       1   magic 0x50 ('P')
//   1       1   version, 1
//   2       1   n, bytes of the relay's name: 1 to 64
//   3       n   the relay's name
//   3+n     2   its game servers connected now
//   5+n     4   seconds since it started
//   9+n     1   v, bytes of its version: 0 to 32
//   10+n    v   its version, ASCII
//
// Nothing follows: exactly 10 + n + v bytes, at most 106.
constexpr uint8_t PresenceMagic = 0x50;
constexpr size_t MaxVersionBytes = 32;
constexpr size_t MaxPresenceSize = 10 + MaxOriginBytes + MaxVersionBytes;

struct TPresence {
  std::string_view Name{};
  uint16_t Peers = 0;
  uint32_t UptimeSeconds = 0;
  std::string_view Version{};
};

// Name and version must be within their bounds; throws std::invalid_argument otherwise.
std::string EncodePresence(const TPresence& presence);
// Views into the message; nothing when it is not a well-formed presence of this version.
std::optional<TPresence> DecodePresence(std::string_view message);

// A relay leaving the channel on a clean stop, on the channel's departure subject, so that the
// others drop it from their tables at once rather than show it unheard:
//
//   0       1   magic 0x4C ('L')
//   1       1   version, 1
//   2       1   n, bytes of the relay's name: 1 to 64
//   3       n   the relay's name
//
// Nothing follows: exactly 3 + n bytes.
constexpr uint8_t DepartureMagic = 0x4C;
constexpr size_t MaxDepartureSize = HeadSize + MaxOriginBytes;
// The name must be 1 to MaxOriginBytes bytes; throws std::invalid_argument otherwise.
std::string EncodeDeparture(std::string_view name);
// A view of the name; nothing when the message is not a well-formed departure.
std::optional<std::string_view> DecodeDeparture(std::string_view message);

// What travels beside each message in NATS headers, the payload left exactly as above so that
// relays that read no headers still take it:
//
//   Zorvan-Process  16 hex digits: the publishing process, random at its start
//   Zorvan-Seq      decimal, from 1: that process's broadcasts in the order it published them
//   Zorvan-Sent     decimal, ms since 1970 (UTC): when its relay received the broadcast
//
// A broadcast carries all three, a presence and a departure the process alone. A message
// without them is from a relay that sends none and is taken as on time and never repeated.
constexpr char ProcessHeader[] = "Zorvan-Process";
constexpr char SequenceHeader[] = "Zorvan-Seq";
constexpr char SentHeader[] = "Zorvan-Sent";

struct TStamp {
  uint64_t Process = 0;
  uint64_t Sequence = 0;
  int64_t SentMs = 0;
  bool operator==(const TStamp&) const = default;
};

std::string FormatProcess(uint64_t process);
// The process of a header's value: exactly 16 lower-case hex digits, not all zero.
std::optional<uint64_t> ParseProcess(std::string_view value);
// The three headers' values, as the client gives them (null when absent); nothing unless all
// three are there and written as this relay writes them (a sequence from 1, a time after
// 1970, in decimal without leading zeros).
std::optional<TStamp> ParseStamp(const char* process, const char* sequence, const char* sent);

}  // namespace ClusterWire
