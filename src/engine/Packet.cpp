/*
 * Converts packet headers and display settings to and from their wire bytes, and finds where a
 * packet ends in a stream. The decoders and encoders take bare pointers and check no size, so
 * callers must provide Size bytes; WholePacketSize does check before it reads Length.
 */
#include "engine/Packet.h"

#include <algorithm>

#include "common/ServerConfig.h"

namespace {

uint8_t Byte(const char* p, size_t i) {
  return static_cast<uint8_t>(p[i]);
}

uint16_t ReadU16(const char* p, size_t at) {
  // The bytes 2C 01 read as 0x012C, 300.
  return static_cast<uint16_t>(Byte(p, at) | Byte(p, at + 1) << 8);
}

void WriteU16(char* p, size_t at, uint16_t v) {
  p[at] = static_cast<char>(v & 0xFF);
  p[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace

TPacketHeader TPacketHeader::Decode(const char* p) {
  TPacketHeader h;
  h.Length = ReadU16(p, 0);
  h.NameLength = Byte(p, 2);
  // All 20 bytes are copied whatever NameLength says, so the unused tail survives a decode and
  // encode.
  std::copy_n(p + 3, NameCapacity, h.Name.begin());
  h.Ident = Byte(p, 23);
  return h;
}

void TPacketHeader::Encode(char* p) const {
  WriteU16(p, 0, Length);
  p[2] = static_cast<char>(NameLength);
  std::copy_n(Name.begin(), NameCapacity, p + 3);
  p[23] = static_cast<char>(Ident);
}

std::string TPacketHeader::Encoded() const {
  std::string bytes(Size, '\0');
  Encode(bytes.data());
  return bytes;
}

std::string TPacketHeader::NameText() const {
  return std::string(Name.data(), std::min<size_t>(NameLength, NameCapacity));
}

size_t WholePacketSize(std::string_view bytes) {
  if (bytes.size() < TPacketHeader::Size) return 0;
  // At least 24 even for an empty body, so a result of 0 can only mean that more bytes are needed.
  const size_t size = TPacketHeader::Size + ReadU16(bytes.data(), 0);
  return bytes.size() >= size ? size : 0;
}

TShowSettings TShowSettings::FromConfig(const TServerConfig& config) {
  TShowSettings s;
  s.ShowPos = config.ShowPos;
  s.FontSize = config.FontSize;
  s.LineSpace = config.LineSpace;
  s.ShowX = config.ShowX;
  s.ShowY = config.ShowY;
  return s;
}

TShowSettings TShowSettings::Decode(const char* p) {
  TShowSettings s;
  s.ShowPos = Byte(p, 0);
  s.FontSize = Byte(p, 1);
  s.LineSpace = Byte(p, 2);
  // The cast brings the sign back: FF FF reads as 65535 and becomes -1.
  s.ShowX = static_cast<int16_t>(ReadU16(p, 3));
  s.ShowY = static_cast<int16_t>(ReadU16(p, 5));
  return s;
}

void TShowSettings::Encode(char* p) const {
  p[0] = static_cast<char>(ShowPos);
  p[1] = static_cast<char>(FontSize);
  p[2] = static_cast<char>(LineSpace);
  WriteU16(p, 3, static_cast<uint16_t>(ShowX));
  WriteU16(p, 5, static_cast<uint16_t>(ShowY));
}
