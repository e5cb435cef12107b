/*
 * Parses integers strictly, refusing trailing characters, and formats them as decimal text.
 */
#include "platform/Convert.h"

#include <cstddef>

#include "platform/Text.h"

namespace {

// Length of a hex prefix at the start of s, or 0.
size_t HexPrefix(std::string_view s) {
  if (s.starts_with('$') || s.starts_with('x') || s.starts_with('X')) return 1;
  // The test above misses these because they begin with the digit 0.
  if (s.starts_with("0x") || s.starts_with("0X")) return 2;
  return 0;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string_view rest = text.substr(i);

  // Unsigned arithmetic: a hex pattern wraps into the sign bit, and so does its negation.
  uint32_t magnitude = 0;
  if (const size_t prefix = HexPrefix(rest)) {
    rest.remove_prefix(prefix);
    // Eight hex digits fill 32 bits; a ninth would shift the first one out.
    if (rest.empty() || rest.size() > 8) return false;
    for (char c : rest) {
      const int d = HexDigitValue(c);
      if (d < 0) return false;
      magnitude = magnitude << 4 | static_cast<uint32_t>(d);
    }
  } else {
    if (rest.empty()) return false;
    // The negative side reaches one further, so -2147483648 parses.
    const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      const uint32_t d = static_cast<uint32_t>(c - '0');
      // Tested before multiplying, so nothing overflows: with limit 2147483647 and magnitude
      // 214748364, a next digit 7 passes and 8 fails.
      if (magnitude > (limit - d) / 10) return false;
      magnitude = magnitude * 10 + d;
    }
  }
  // "$FFFFFFFF" gives -1, and so does "-$1".
  value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  int32_t value;
  // A failed parse leaves value unset, so it is read only on success.
  return TryStrToInt(text, value) ? value : fallback;
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}
