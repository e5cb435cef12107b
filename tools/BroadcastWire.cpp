/*
 * Builds the packets a game server sends to the relay and turns the relay's answers into printable
 * lines. GbkFromUtf8Exactly and ParseHexPrefix yield text and prefix in the form EncodeBroadcast
 * lays behind a header. On the way back, TPacketReader cuts the stream into header and body,
 * DecodeRelayed splits the body, and FormatRelayed prints the result.
 */
#include "BroadcastWire.h"

#include <cstdint>
#include <cstdio>

#include "platform/CodePage.h"
#include "platform/Text.h"

namespace {

// Control characters and backslashes escaped, so that one broadcast stays one line.
std::string Printable(const std::string& utf8) {
  std::string out;
  for (const char c : utf8) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters.
    const auto b = static_cast<unsigned char>(c);
    // Doubling keeps the output unambiguous: a tab prints as \x09, those four characters typed out
    // as \\x09.
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      AppendHexEscape(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> GbkFromUtf8Exactly(std::string_view utf8, std::string* problem) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto [code, len] = DecodeUtf8(utf8.substr(i));
    char where[64];
    if (len == 0) {
      std::snprintf(where, sizeof where, "byte 0x%02x at offset %zu is not UTF-8",
                    static_cast<unsigned char>(utf8[i]), i);
      if (problem) *problem = where;
      return std::nullopt;
    }
    const std::string_view sequence = utf8.substr(i, len);
    if (len == 1) {
      out += sequence;
    } else {
      // The lenient conversion writes '?' for what GBK cannot hold; no other character
      // becomes '?'.
      const std::string gbk = CodePage::FromUtf8(sequence);
      // A real question mark is one byte long and took the branch above, so here it can only mean
      // a loss.
      if (gbk == "?") {
        std::snprintf(where, sizeof where, "' (U+%04X) has no GBK form",
                      static_cast<unsigned>(code));
        if (problem) *problem = std::string(1, '\'') + std::string(sequence) + where;
        return std::nullopt;
      }
      out += gbk;
    }
    i += len;
  }
  return out;
}

std::string EncodeBroadcast(std::string_view name, std::string_view prefix, std::string_view text,
                            uint8_t ident) {
  TPacketHeader header;
  // If byte 20 would be the first half of a two-byte character, the name is cut to 19 bytes.
  const size_t nameLen = CodePage::CharBoundaryWithin(name, TPacketHeader::NameCapacity);
  header.NameLength = static_cast<uint8_t>(nameLen);
  for (size_t i = 0; i < nameLen; ++i) header.Name[i] = name[i];
  header.Ident = ident;
  // The prefix counts towards the body limit, so the text gets only what remains.
  const size_t textLen = CodePage::CharBoundaryWithin(text, MaxBodyLength - BroadcastPrefixSize);
  header.Length = static_cast<uint16_t>(BroadcastPrefixSize + textLen);

  std::string packet(TPacketHeader::Size, '\0');
  header.Encode(packet.data());
  // Cut or padded with zero bytes to the fixed size, so that the text starts where Length assumes.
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
    // Separators are skipped only before a pair, so a single digit left at the end is refused.
    if (i + 1 >= hex.size()) return std::nullopt;
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  if (out.size() != BroadcastPrefixSize) return std::nullopt;
  return out;
}

std::string ToHex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::pair<TPacketHeader, std::string>> TPacketReader::Next() {
  const size_t size = WholePacketSize(buffer_.View());
  if (size == 0) return std::nullopt;
  const TPacketHeader header = TPacketHeader::Decode(buffer_.Peek());
  // The body is copied out before Retrieve gives up the bytes that Peek points at.
  std::string body(buffer_.Peek() + TPacketHeader::Size, header.Length);
  buffer_.Retrieve(size);
  return std::make_pair(header, std::move(body));
}

std::optional<TRelayedBroadcast> DecodeRelayed(const TPacketHeader& header, std::string_view body) {
  // A body of exactly this size passes and gives an empty text.
  if (body.size() < OutboundTextOffset) return std::nullopt;
  TRelayedBroadcast b;
  b.Header = header;
  b.Show = TShowSettings::Decode(body.data());
  b.Prefix = std::string(body.substr(TShowSettings::Size, BroadcastPrefixSize));
  b.Text = std::string(body.substr(OutboundTextOffset));
  return b;
}

std::string FormatRelayed(const TRelayedBroadcast& b) {
  // Converted before escaping, because the second byte of a GBK character can be 0x5C, which
  // Printable would double as a backslash.
  return "name=" + Printable(CodePage::ToUtf8(b.Header.NameText())) +
         " pos=" + std::to_string(b.Show.ShowPos) + " font=" + std::to_string(b.Show.FontSize) +
         " line=" + std::to_string(b.Show.LineSpace) + " x=" + std::to_string(b.Show.ShowX) +
         " y=" + std::to_string(b.Show.ShowY) + " prefix=" + ToHex(b.Prefix) +
         " text=" + Printable(CodePage::ToUtf8(b.Text));
}
