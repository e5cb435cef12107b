// Random GBK texts and filter words for property tests: fixed seeds, small alphabets so that
// words meet each other and the text often.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace RandomGbk {

// Pieces that random texts and words are made of: letters of both cases and other ASCII,
// '*', double-byte characters whose second byte is an ASCII letter or '@', full-width, Greek
// and Cyrillic letters that fold, common Chinese characters, characters whose second byte is
// another's first, and lone lead bytes that shift how the bytes after them pair up.
inline const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "a",        "A",        "b",        "B",        "w",        "W",        "x",
      "@",        "1",        " ",        "*",        "*",        "\xA3\xC1", "\xA3\xE1",
      "\xA3\xC2", "\xA3\xE2",  // full-width A a B b
      "\xA6\xA1", "\xA6\xC1",  // Greek Alpha alpha
      "\xA7\xA1", "\xA7\xD1",  // Cyrillic A a
      "\x81\x57", "\x81\x77", "\x81\x40", "\x81\x41", "\x81\x61", "\xA3\x41", "\xCD\xF8",
      "\xD5\xBE", "\xB0\xA1", "\xA1\xB0", "\xA1\xA1", "\x81",     "\xA3",     "\xCD",
  };
  return pieces;
}

class TRandom {
 public:
  explicit TRandom(uint32_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

  std::string Pieces(size_t maxCount) {
    std::string s;
    const size_t count = Below(maxCount + 1);
    for (size_t i = 0; i < count; ++i) s += RandomGbk::Pieces()[Below(RandomGbk::Pieces().size())];
    return s;
  }
  // ASCII letters of s in random case; other bytes as they are.
  std::string MixCase(std::string s) {
    for (char& c : s) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (letter && Chance(50)) c ^= 0x20;
    }
    return s;
  }
  // A word for text: pieces, a piece of the text itself (anywhere, so also from the second byte
  // of a character), empty, or made from a word before it (the same, a prefix, a suffix).
  std::string Word(const std::string& text, const std::vector<std::string>& before) {
    const size_t kind = Below(100);
    if (kind < 30) return MixCase(Pieces(3) + (Chance(10) ? "*" : ""));
    if (kind < 70 && !text.empty()) {
      const size_t at = Below(text.size());
      return MixCase(text.substr(at, 1 + Below(std::min<size_t>(6, text.size() - at))));
    }
    if (kind < 75) return "";
    if (!before.empty()) {
      const std::string& w = before[Below(before.size())];
      if (kind < 85 || w.empty()) return MixCase(w);
      const size_t cut = Below(w.size());
      return kind < 93 ? w.substr(0, cut + 1) : w.substr(cut);
    }
    return Pieces(2);
  }

 private:
  std::mt19937 rng_;
};

}  // namespace RandomGbk
