#include "BroadcastWire.h"

#include "CodePage.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control characters and backslashes escaped, so that one broadcast stays one line.
std::string Printable(const std::string& utf8) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeBroadcast(std::string_view name, std::string_view prefix, std::string_view text,
                            uint8_t ident) {
  TPacketHeader header;
  const size_t nameLen = CodePage::CharBoundaryWithin(name, TPacketHeader::NameCapacity);
  header.NameLength = static_cast<uint8_t>(nameLen);
  for (size_t i = 0; i < nameLen; ++i) header.Name[i] = name[i];
  header.Ident = ident;
  const size_t textLen = CodePage::CharBoundaryWithin(text, MaxBodyLength - BroadcastPrefixSize);
  header.Length = static_cast<uint16_t>(BroadcastPrefixSize + textLen);

  std::string packet(TPacketHeader::Size, '\0');
  header.Encode(packet.data());
  std::string fixedPrefix(prefix.substr(0, BroadcastPrefixSize));
  fixedPrefix.resize(BroadcastPrefixSize, '\0');
  packet += fixedPrefix;
  packet.append(text.substr(0, textLen));
  return packet;
}

std::optional<std::string> ParseHexPrefix(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ' || hex[i] == ':') {
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) return std::nullopt;
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  if (out.size() != BroadcastPrefixSize) return std::nullopt;
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::optional<std::pair<TPacketHeader, std::string>> TPacketReader::Next() {
  if (buffer_.ReadableBytes() < TPacketHeader::Size) return std::nullopt;
  const TPacketHeader header = TPacketHeader::Decode(buffer_.Peek());
  if (buffer_.ReadableBytes() < TPacketHeader::Size + header.Length) return std::nullopt;
  std::string body(buffer_.Peek() + TPacketHeader::Size, header.Length);
  buffer_.Retrieve(TPacketHeader::Size + header.Length);
  return std::make_pair(header, std::move(body));
}

std::optional<TRelayedBroadcast> DecodeRelayed(const TPacketHeader& header, std::string_view body) {
  if (body.size() < OutboundTextOffset) return std::nullopt;
  TRelayedBroadcast b;
  b.Header = header;
  b.Show = TShowSettings::Decode(body.data());
  b.Prefix = std::string(body.substr(TShowSettings::Size, BroadcastPrefixSize));
  b.Text = std::string(body.substr(OutboundTextOffset));
  return b;
}

std::string FormatRelayed(const TRelayedBroadcast& b) {
  return "name=" + Printable(CodePage::ToUtf8(b.Header.NameText())) +
         " pos=" + std::to_string(b.Show.ShowPos) + " font=" + std::to_string(b.Show.FontSize) +
         " line=" + std::to_string(b.Show.LineSpace) + " x=" + std::to_string(b.Show.ShowX) +
         " y=" + std::to_string(b.Show.ShowY) + " prefix=" + ToHex(b.Prefix) +
         " text=" + Printable(CodePage::ToUtf8(b.Text));
}
