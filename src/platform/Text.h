// Small text helpers that every layer shares: ASCII letter case, hexadecimal digits, escapes.
// Bytes at or above 0x80 are never touched: they may belong to a double-byte character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length and every byte equal, the letters a to z taken as A to Z.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// 0 to 15, or -1 when c is not a hexadecimal digit.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte as two lower-case hexadecimal digits.
inline void AppendHexByte(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// Appends the byte as \xNN.
inline void AppendHexEscape(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHexByte(out, b);
}

// One line of a text: its content [begin, end) and its line end [end, next). A line ends at
// CR LF, a lone LF or a lone CR; a last line without a line end is a line too.
struct TTextLine {
  size_t begin, end, next;
};
std::vector<TTextLine> SplitLines(std::string_view text);
// How many lines SplitLines gives, without a record of each.
size_t CountLines(std::string_view text);

// The UTF-8 sequence that starts s: its character and its length in bytes. Length 0 when s
// does not start with a well-formed one: an overlong form, a surrogate, anything above
// U+10FFFF or cut short, a byte that cannot lead. The one place that decodes UTF-8.
struct TUtf8Char {
  char32_t code = 0;
  size_t length = 0;
};
TUtf8Char DecodeUtf8(std::string_view s);
// Appends c (at most U+10FFFF, no surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// A byte that continues a UTF-8 sequence: no character starts there.
constexpr bool IsUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
