// The relay's wire format as a game server speaks it: building a broadcast to send and
// reading the broadcasts that come back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ByteBuffer.h"
#include "engine/Packet.h"

// A whole inbound packet: header (name cut to 20 bytes at a character boundary, the GBK
// name's byte count as its length byte) and body = 6 prefix bytes + text. Name and text are
// GBK; prefix must be 6 bytes. A text too long for one packet is cut at a character boundary.
std::string EncodeBroadcast(std::string_view name, std::string_view prefix, std::string_view text,
                            uint8_t ident = IdentBroadcast);

// UTF-8 to GBK without loss. nullopt when utf8 is not UTF-8 or holds a character GBK has no
// form for; problem then says which (one line, UTF-8).
std::optional<std::string> GbkFromUtf8Exactly(std::string_view utf8,
                                              std::string* problem = nullptr);

// Twelve hexadecimal digits (blanks and colons allowed between pairs) as 6 bytes.
std::optional<std::string> ParseHexPrefix(std::string_view hex);
std::string ToHex(std::string_view bytes);

// One broadcast as the relay sends it.
struct TRelayedBroadcast {
  TPacketHeader Header;
  TShowSettings Show;
  std::string Prefix;  // 6 bytes
  std::string Text;    // GBK
};

// Cuts a received byte stream into packets.
class TPacketReader {
 public:
  void Append(std::string_view bytes) { buffer_.Append(bytes); }
  // The next whole packet (header and body), if one has come.
  std::optional<std::pair<TPacketHeader, std::string>> Next();
  size_t Buffered() const { return buffer_.ReadableBytes(); }

 private:
  TByteBuffer buffer_;
};

// Reads an outbound broadcast body; nullopt when it is shorter than display block + prefix.
std::optional<TRelayedBroadcast> DecodeRelayed(const TPacketHeader& header, std::string_view body);

// One line for the terminal, UTF-8; control characters are written as \xNN and a backslash
// as two:
//   name=<name> pos=0 font=11 line=10 x=0 y=0 prefix=000000000000 text=<text>
std::string FormatRelayed(const TRelayedBroadcast& b);
