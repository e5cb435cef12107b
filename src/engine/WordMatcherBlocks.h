// How the word matcher passes over text where no pattern may begin: blocks of 64 bytes at a
// time with the vector instructions the machine has (SSE2, SSSE3, AVX2), each kind in a
// function built for it. Private to the engine: TWordMatcher's scan is its one user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/WordMatcher.h"

namespace word_matcher {

// Puts byte c into a set of the form the blocks' set tests read (WordMatcherBlocks.cpp).
inline void AddToSet(std::array<uint8_t, 32>& set, unsigned c) {
  set[(c >> 7) * 16 + (c & 15)] |= static_cast<uint8_t>(1u << (c >> 4 & 7));
}

#if defined(__SSE2__)
// Which bytes of a block may begin a pattern, besides what the table of pairs says: a byte
// pair's first byte, and its second after a lead byte and after a byte of its own. First of all
// a block is put to one test that most blocks fail, whatever their characters: its bytes in
// the set `quick`, from byte quickFrom (0: the first bytes of pairs; 1: their second bytes).
struct TStartSets {
  const uint8_t* first;
  const uint8_t* afterLead;
  const uint8_t* afterByte;
  const uint8_t* quick;
  size_t quickFrom;
  bool checkAfterLead;
  bool checkAfterByte;
};

// Passes over the blocks of 64 bytes from i (a character start), while a block and the byte
// after it are there, where no character start may begin a pattern: gives the first start
// that may, or n once the blocks ran out, i then at the character start after them.
// startPairs: a bit for each of the 65,536 byte pairs that may begin a pattern.
using TPassBlocks = size_t (*)(const unsigned char* bytes, size_t& i, size_t n,
                               const uint64_t* startPairs, const TStartSets& sets);

// The pass built for these instructions; null for TVectors::None.
TPassBlocks PassBlocksFor(TWordMatcher::TVectors vectors);
#endif

}  // namespace word_matcher
