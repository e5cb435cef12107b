/*
 * Splits and counts text lines by the same rule, and converts between UTF-8 bytes and code points.
 * SplitLines records offsets into the caller's text rather than copies, so they fit only while
 * that text is unchanged. CountLines has to agree with it on every line end.
 */
#include "platform/Text.h"

#include <algorithm>

std::vector<TTextLine> SplitLines(std::string_view text) {
  std::vector<TTextLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    size_t next = end;
    // CR and LF together are passed as one end: "a\r\n\nb" gives {0,1,3}, {3,3,4} and {4,5,5},
    // keeping the empty line.
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') ++next;
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

size_t CountLines(std::string_view text) {
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A line ends at each LF, and at each CR that no LF follows; a last line may have no end.
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
  }
  // Empty text stands in as ended, so it counts 0; "a\nb" counts one end plus the unended b.
  const char last = text.empty() ? '\n' : text.back();
  return lines + (last != '\n' && last != '\r' ? 1 : 0);
}

TUtf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t len = 0;
  // The second byte's range is narrowed where the lead alone would allow an overlong form, a
  // surrogate or a character past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // The length is tested first, so a sequence cut short is refused before any byte past the end is
  // read.
  if (s.size() < len || byte(1) < low || byte(1) > high) return {};
  for (size_t i = 1; i < len; ++i) {
    if (!IsUtf8Continuation(s[i])) return {};
    // Each step adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = code << 6 | (byte(i) & 0x3F);
  }
  return {code, len};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // The lead takes the bits above 18, each later byte six: U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
