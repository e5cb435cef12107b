#include "fanout_text.h"

namespace fanout {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

void PutHex(char* p, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i, v >>= 4) p[i] = kDigits[v & 0xF];
}

std::optional<uint64_t> ParseHex(const char* p, int digits) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

std::string MakeText(size_t size) {
  std::string text(size, '0');
  uint32_t x = 2463534242u;  // xorshift: a fixed pattern in which a shifted copy shows
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i >= kTextHead) text[i] = kDigits[x & 0xF];
  }
  return text;
}

}  // namespace fanout
