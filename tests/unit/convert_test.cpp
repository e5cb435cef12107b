/*
 * Runs one table of texts through the integer parser and then through the three narrowing
 * functions. Each row gives the parsed 32-bit value, or none, and what a 16-bit unsigned, an 8-bit
 * unsigned and a 16-bit signed field end up holding, so parsing and narrowing are checked apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Convert.h"
#include "common/ServerConfig.h"

// The reading rule of an integer key and the narrowing into the fields, with the defaults the
// store gives when the text does not parse: the port (10086), the font size (11), X (0).
TEST(Convert, IntegerReadingAndNarrowingRule) {
  struct Row {
    std::string text;
    std::optional<int32_t> parsed;
    uint16_t port;
    uint8_t fontSize;
    int16_t x;
  };
  // Narrowing keeps the low bits and does not clamp: 300 is 256 + 44, so the byte holds 44, and
  // 32768 turns into -32768 as a signed 16-bit value. Hex takes at most eight digits, leading
  // zeros included: "$00000010" is 16, "$000000010" fails.
  const Row rows[] = {
      {"10086", 10086, 10086, 102, 10086},
      {"+12", 12, 12, 12, 12},
      {"-1", -1, 65535, 255, -1},
      {"007", 7, 7, 7, 7},
      {"  42", 42, 42, 42, 42},
      {"300", 300, 300, 44, 300},
      {"32768", 32768, 32768, 0, -32768},
      {"65536", 65536, 0, 0, 0},
      {"2147483647", INT32_MAX, 65535, 255, -1},
      {"-2147483648", INT32_MIN, 0, 0, 0},
      {"$2766", 10086, 10086, 102, 10086},
      {"x2766", 10086, 10086, 102, 10086},
      {"X2766", 10086, 10086, 102, 10086},
      {"0x2766", 10086, 10086, 102, 10086},
      {"0X2766", 10086, 10086, 102, 10086},
      {"$fFfFfFfF", -1, 65535, 255, -1},
      {"$80000000", INT32_MIN, 0, 0, 0},
      {"-$10", -16, 65520, 240, -16},
      {"+0x10", 16, 16, 16, 16},
      {"$00000010", 16, 16, 16, 16},
      // Failures: the field keeps its default.
      {"$000000010", std::nullopt, 10086, 11, 0},
      {"2147483648", std::nullopt, 10086, 11, 0},
      {"-2147483649", std::nullopt, 10086, 11, 0},
      {"99999999999", std::nullopt, 10086, 11, 0},
      {"", std::nullopt, 10086, 11, 0},
      {" ", std::nullopt, 10086, 11, 0},
      {"-", std::nullopt, 10086, 11, 0},
      {"$", std::nullopt, 10086, 11, 0},
      {"0x", std::nullopt, 10086, 11, 0},
      {"--1", std::nullopt, 10086, 11, 0},
      {"- 1", std::nullopt, 10086, 11, 0},
      {"12a", std::nullopt, 10086, 11, 0},
      {"12 ", std::nullopt, 10086, 11, 0},
      {"1.5", std::nullopt, 10086, 11, 0},
      {"$G1", std::nullopt, 10086, 11, 0},
      {"0x-1", std::nullopt, 10086, 11, 0},
      {"abc", std::nullopt, 10086, 11, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("text \"" + r.text + "\"");
    // No row parses to 12345, so a parse that reports success without storing its result is
    // caught.
    int32_t value = 12345;
    ASSERT_EQ(TryStrToInt(r.text, value), r.parsed.has_value());
    if (r.parsed) {
      EXPECT_EQ(value, *r.parsed);
    }
    // The default is narrowed too. A port of 10086 may be parsed or the default; only the
    // TryStrToInt check above tells which.
    EXPECT_EQ(NarrowU16(StrToIntDef(r.text, DefaultPort)), r.port);
    EXPECT_EQ(NarrowU8(StrToIntDef(r.text, 11)), r.fontSize);
    EXPECT_EQ(NarrowS16(StrToIntDef(r.text, 0)), r.x);
  }
}
