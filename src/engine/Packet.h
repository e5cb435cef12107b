// The wire records. Every field is read and written byte by byte, little-endian, so the
// layout never depends on what the compiler does with a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TServerConfig;

// 24 bytes in front of every packet, both directions.
//   0  2  Length   body bytes after the header
//   2  1  Name     length byte: characters in use, 0 to 20
//   3 20  Name     characters; the unused tail is carried through unchanged
//  23  1  Ident    1 = broadcast
struct TPacketHeader {
  static constexpr size_t Size = 24;
  static constexpr size_t NameCapacity = 20;

  uint16_t Length = 0;
  uint8_t NameLength = 0;
  std::array<char, NameCapacity> Name{};
  uint8_t Ident = 0;

  // Reads the first Size bytes of p.
  static TPacketHeader Decode(const char* p);
  // Writes Size bytes to p.
  void Encode(char* p) const;
  std::string Encoded() const;

  // The characters in use; at most the 20 there are, whatever the length byte says.
  std::string NameText() const;
};
static_assert(TPacketHeader::Size == 2 + 1 + TPacketHeader::NameCapacity + 1);

// 7 bytes in front of every outbound broadcast body: how the game server shows the notice.
//   0  1  ShowPos    0 middle of the screen, 1 left, 2 right of the game view
//   1  1  FontSize
//   2  1  LineSpace
//   3  2  ShowX      signed
//   5  2  ShowY      signed
struct TShowSettings {
  static constexpr size_t Size = 7;

  uint8_t ShowPos = 0;
  uint8_t FontSize = 0;
  uint8_t LineSpace = 0;
  int16_t ShowX = 0;
  int16_t ShowY = 0;

  static TShowSettings FromConfig(const TServerConfig& config);
  static TShowSettings Decode(const char* p);
  void Encode(char* p) const;
};
static_assert(TShowSettings::Size == 1 + 1 + 1 + 2 + 2);

// Where a stream is cut into packets: the size of the whole packet (header and body) at the
// start of bytes, or 0 while it has not all come.
size_t WholePacketSize(std::string_view bytes);

// The one message kind.
constexpr uint8_t IdentBroadcast = 1;
// Length is 16 bits wide.
constexpr size_t MaxBodyLength = 0xFFFF;

// The 6 bytes at the start of an inbound broadcast body, passed on uninterpreted.
constexpr size_t BroadcastPrefixSize = 6;
// Outbound body: display block, prefix, filtered text.
constexpr size_t OutboundTextOffset = TShowSettings::Size + BroadcastPrefixSize;
