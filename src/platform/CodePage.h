// Code page 936 (GBK), the 8-bit text of the wire and of the settings files.
//
// Every text inside the server is a byte string in this code page. Bytes turn into
// Unicode only at the edges: the window, standard output, file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace CodePage {

// 0x81 to 0xFE: the first byte of a double-byte character.
constexpr bool IsLeadByte(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}

// 0x40 to 0xFE but 0x7F: a byte that can be the second of a double-byte character.
constexpr bool IsTrailByte(unsigned char b) {
  return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

// Upper-cases in place, keeping every byte where it stands. A lead byte and the byte after
// it form one character: ASCII letters fold, and a double-byte character is replaced only
// by its upper-case form of the same byte length (full-width Latin, Greek, Cyrillic, ...).
// The second byte of a double-byte character is never folded as ASCII.
void UpperInPlace(std::string& text);
std::string Upper(std::string_view text);
// The table UpperInPlace folds double-byte characters with, for a scan that folds as it reads:
// 65,536 entries indexed by (lead << 8) | second byte, each the upper-case form's two bytes
// the same way, or 0 where the character has none. Made at the first call, then only read.
const uint16_t* UpperPairs();

// The length of the longest start of text, at most limit bytes, that does not end inside a
// double-byte character: where a text may be cut to fit a field.
size_t CharBoundaryWithin(std::string_view text, size_t limit);

// GBK <-> Unicode. Bytes that do not decode become U+FFFD (a lead byte and a second byte
// that make no character: one U+FFFD for both); characters that GBK cannot
// hold, and each byte that starts no well-formed UTF-8 sequence, become '?'.
std::string ToUtf8(std::string_view gbk);
// The same, appended to out.
void AppendAsUtf8(std::string& out, std::string_view gbk);
std::string FromUtf8(std::string_view utf8);
std::u16string ToUtf16(std::string_view gbk);
std::string FromUtf16(std::u16string_view utf16);

}  // namespace CodePage

// The program's own texts are written as UTF-8 literals and converted to GBK once, where
// they are first used: `static const std::string kText = Gbk("...");`.
inline std::string Gbk(std::string_view utf8) {
  return CodePage::FromUtf8(utf8);
}
