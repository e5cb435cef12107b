/*
 * Checks the UTF-8 decoder at the edges of what it accepts. One table runs DecodeUtf8 over the
 * lowest and highest code of each sequence length, the codes on both sides of the surrogates, and
 * byte strings it must refuse. A second test tries IsUtf8Continuation on all 256 byte values.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, DecodesOneWellFormedSequenceAndRefusesEveryOtherStart) {
  const struct {
    const char* what;
    // A std::string and not a char pointer, because the zero byte row holds a NUL, where a C
    // string would end.
    std::string bytes;
    char32_t code;
    size_t length;  // 0: not well-formed
  } cases[] = {
      {"empty", "", 0, 0},
      {"ascii, the rest left alone", "Az", U'A', 1},
      {"zero byte", std::string(1, '\0'), 0, 1},
      {"last of one byte", "\x7F", 0x7F, 1},
      {"first of two bytes", "\xC2\x80", 0x80, 2},
      {"two bytes", "\xC3\xA9x", U'é', 2},
      {"last of two bytes", "\xDF\xBF", 0x7FF, 2},
      {"first of three bytes", "\xE0\xA0\x80", 0x800, 3},
      {"three bytes", "\xE4\xBD\xA0\xE5\xA5\xBD", U'你', 3},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"last of three bytes", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"first of four bytes", "\xF0\x90\x80\x80", 0x10000, 4},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"last character", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"continuation byte alone", "\x80", 0, 0},
      {"last continuation byte alone", "\xBF", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong two bytes, highest", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead past F4", "\xF5\x80\x80\x80", 0, 0},
      {"0xFF", "\xFF", 0, 0},
      {"cut short", "\xE4\xBD", 0, 0},
      {"cut short of four", "\xF0\x9F\x98", 0, 0},
      {"ascii where a continuation belongs",
       "\xE4"
       "A\xA0",
       0, 0},
      {"lead where a continuation belongs", "\xE4\xBD\xE4", 0, 0},
      {"continuation missing in the last place",
       "\xF0\x9F\x98"
       "A",
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TUtf8Char got = DecodeUtf8(c.bytes);
    EXPECT_EQ(got.length, c.length);
    // The zero byte decodes to code 0 with length 1, so the length, not the code, tells success
    // from refusal.
    if (c.length != 0) {
      EXPECT_EQ(static_cast<uint32_t>(got.code), static_cast<uint32_t>(c.code));
    }
  }
}

TEST(Utf8, OnlyBytesTenXxxxxxContinueASequence) {
  // An int, because an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(IsUtf8Continuation(static_cast<char>(b)), b >= 0x80 && b <= 0xBF) << b;
  }
}
