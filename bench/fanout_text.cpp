#include "fanout_text.h"

#include <algorithm>
#include <vector>

#include "platform/CodePage.h"
#include "common/ServerConfig.h"

namespace fanout {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// An ordinary notice of a game server, with no filter word in it, nor across the joint where
// it repeats. Double-byte characters only, so that any even cut ends on a character.
const std::string& NoticeLine() {
  static const std::string line =
      Gbk("各位玩家请注意：本服将于今晚十点停机维护一小时，维护期间无法登录游戏，敬请谅解。");
  return line;
}

}  // namespace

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

std::string MakeText(size_t size, TextKind kind) {
  std::string text(size, '0');
  if (kind == TextKind::Gbk) {
    const std::string& line = NoticeLine();
    const size_t even = kTextHead + (size - kTextHead) / 2 * 2;
    for (size_t i = kTextHead; i < even; ++i) text[i] = line[(i - kTextHead) % line.size()];
    if (even < size) text[even] = '.';
    return text;
  }
  uint32_t x = 2463534242u;  // xorshift: a fixed pattern in which a shifted copy shows
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i >= kTextHead) text[i] = kDigits[x & 0xF];
  }
  return text;
}

std::optional<size_t> FindDefaultFilterWord(std::string_view text) {
  const std::string upper = CodePage::Upper(text);
  std::optional<size_t> first;
  for (const std::string& word : DefaultFilterWords()) {
    const size_t at = upper.find(CodePage::Upper(word));
    if (at != std::string::npos) first = std::min(first.value_or(at), at);
  }
  return first;
}

}  // namespace fanout
