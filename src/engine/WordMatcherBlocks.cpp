#include "engine/WordMatcherBlocks.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace word_matcher {
namespace {

// Of 64 bytes that begin at a character start, with bit j set for a lead byte: the lead bytes
// that begin a character. A run of lead bytes begins at a character start (the byte before it
// is a character of one byte or the second of two, or it is the first of the 64), and inside
// it every other byte begins a character; which ones is told by the parity of where the run
// begins. An addition at each run's start that begins at an even place carries through that
// run, and so picks those runs out.
constexpr uint64_t FirstLeadBytes(uint64_t lead) {
  constexpr uint64_t even = 0x5555555555555555ull;
  const uint64_t runStarts = lead & ~(lead << 1);
  const uint64_t evenRuns = lead & ~(lead + (runStarts & even));
  return (evenRuns & even) | (lead & ~evenRuns & ~even);
}
static_assert(FirstLeadBytes(0b0111'0110) == 0b0101'0010);
static_assert(FirstLeadBytes(~uint64_t{0}) == 0x5555555555555555ull);

#if defined(__SSE2__)
// Each kind of vector instructions answers two questions about the 64 bytes at p, a bit per
// byte: Leads, which are lead bytes (0x81..0xFE); InSet, which are in a set of bytes whose
// members' bits are in table: for a byte of high nibble h and low nibble l, bit h % 8 of
// table[l] for h < 8, of table[16 + l] for h >= 8 (two table looks per vector of bytes).

// SSE2, which every x86-64 machine has: lead bytes only.
struct TSse2 {
  static constexpr bool kSets = false;
  [[gnu::always_inline]] static inline uint64_t Leads(const unsigned char* p) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi8(0x7F);
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      // Flipped, the lead bytes are 1..126 as signed bytes.
      const __m128i v =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), flip);
      const __m128i lead = _mm_andnot_si128(_mm_cmpeq_epi8(v, top), _mm_cmpgt_epi8(v, zero));
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(lead))) << (16 * k);
    }
    return mask;
  }
};
#endif

#if defined(__x86_64__)
// SSSE3 (every x86-64 machine of the last fifteen years): 16 bytes at a time, with sets.
struct TSsse3 : TSse2 {
  static constexpr bool kSets = true;
  [[gnu::target("ssse3")]] static inline uint64_t InSet(const unsigned char* p,
                                                        const uint8_t* table) {
    const __m128i lowHalf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
    const __m128i highHalf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16));
    const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // A look with the top bit of its index set gives 0: each half answers for its own bytes.
      const __m128i row = _mm_or_si128(_mm_shuffle_epi8(lowHalf, v),
                                       _mm_shuffle_epi8(highHalf, _mm_xor_si128(v, flip)));
      const __m128i bit = _mm_shuffle_epi8(bits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
      const __m128i out = _mm_cmpeq_epi8(_mm_and_si128(row, bit), zero);
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(out))) << (16 * k);
    }
    return mask;
  }
};

// AVX2: the same, 32 bytes at a time (a look into a table answers within each half of 16
// bytes, so the table stands in both halves).
struct TAvx2 {
  static constexpr bool kSets = true;
  [[gnu::target("avx2")]] static inline uint64_t Leads(const unsigned char* p) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi8(0x7F);
    uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      const __m256i v =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)), flip);
      const __m256i lead =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(v, top), _mm256_cmpgt_epi8(v, zero));
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lead))) << (32 * k);
    }
    return mask;
  }
  [[gnu::target("avx2")]] static inline uint64_t InSet(const unsigned char* p,
                                                       const uint8_t* table) {
    const __m256i lowHalf =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i highHalf =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
    const __m256i bits =
        _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                         32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i row = _mm256_or_si256(_mm256_shuffle_epi8(lowHalf, v),
                                          _mm256_shuffle_epi8(highHalf, _mm256_xor_si256(v, flip)));
      const __m256i bit =
          _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), zero);
      mask |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(out))) << (32 * k);
    }
    return mask;
  }
};
#endif

#if defined(__SSE2__)
// Passes over the blocks of 64 bytes from i (a character start), while a block and the byte
// after it are there, where no character start may begin a pattern: gives the first start that
// may, or n once the blocks ran out, i then at the character start after them.
//
// The blocks lie 64 bytes apart whatever they hold, so that reading one never waits for the
// one before it. A block hangs on the one before only through its first byte, which may end a
// character begun there (carry), and passes that on through its last: the run of lead bytes
// that ends a block tells, a run that began in it by its length (it began on a character), one
// that fills the block as the block before did.
//
// With the sets, most blocks then fail the quick test and are done. In the others, where
// characters start is worked out, and only the starts whose second byte may follow their first
// and whose first begins some pair are looked up in the table, each look on its own rather
// than waiting for the one before it.
template <class TVec>
[[gnu::always_inline]] inline size_t PassBlocks(const unsigned char* bytes, size_t& i, size_t n,
                                                const uint64_t* startPairs,
                                                const TStartSets& sets) {
  size_t block = i;
  uint64_t carry = 0;  // 1: the block's first byte is the second of a character
  for (; n - block > 64; block += 64) {
    const unsigned char* const p = bytes + block;
    const uint64_t lead = TVec::Leads(p);
    const uint64_t carryIn = carry;
    const uint64_t notLead = ~lead;
    carry = notLead == 0 ? carry : static_cast<uint64_t>(__builtin_clzll(notLead) & 1);
    uint64_t maybe = ~uint64_t{0};
    if constexpr (TVec::kSets) {
      maybe = TVec::InSet(p + sets.quickFrom, sets.quick);
      if (maybe == 0) continue;
    }
    const uint64_t firstLeads = FirstLeadBytes(carryIn != 0 ? lead & ~uint64_t{1} : lead);
    uint64_t starts = ~(firstLeads << 1) & ~carryIn & maybe;
    if constexpr (TVec::kSets) {
      if (const uint64_t leads = starts & firstLeads; sets.checkAfterLead && leads != 0) {
        starts = (starts & ~firstLeads) | (leads & TVec::InSet(p + 1, sets.afterLead));
      }
      if (const uint64_t singles = starts & ~firstLeads; sets.checkAfterByte && singles != 0) {
        starts = (starts & firstLeads) | (singles & TVec::InSet(p + 1, sets.afterByte));
      }
      if (starts != 0 && sets.quickFrom != 0) starts &= TVec::InSet(p, sets.first);
    }
    while (starts != 0) {
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(starts));
      const unsigned pair = static_cast<unsigned>(bytes[at]) << 8 | bytes[at + 1];
      if ((startPairs[pair / 64] >> (pair % 64) & 1) != 0) return at;
      starts &= starts - 1;
    }
  }
  i = block + carry;
  return n;
}

size_t PassBlocksSse2(const unsigned char* bytes, size_t& i, size_t n, const uint64_t* startPairs,
                      const TStartSets& sets) {
  return PassBlocks<TSse2>(bytes, i, n, startPairs, sets);
}

#if defined(__x86_64__)
// The sets' looks inlined, their tables held in registers across the blocks.
[[gnu::target("ssse3")]] size_t PassBlocksSsse3(const unsigned char* bytes, size_t& i, size_t n,
                                                const uint64_t* startPairs,
                                                const TStartSets& sets) {
  return PassBlocks<TSsse3>(bytes, i, n, startPairs, sets);
}

[[gnu::target("avx2")]] size_t PassBlocksAvx2(const unsigned char* bytes, size_t& i, size_t n,
                                              const uint64_t* startPairs, const TStartSets& sets) {
  return PassBlocks<TAvx2>(bytes, i, n, startPairs, sets);
}
#endif
#endif

}  // namespace

#if defined(__SSE2__)
TPassBlocks PassBlocksFor(TWordMatcher::TVectors vectors) {
  switch (vectors) {
#if defined(__x86_64__)
    case TWordMatcher::TVectors::Avx2:
      return PassBlocksAvx2;
    case TWordMatcher::TVectors::Ssse3:
      return PassBlocksSsse3;
#endif
    case TWordMatcher::TVectors::Sse2:
      return PassBlocksSse2;
    default:
      return nullptr;
  }
}
#endif

}  // namespace word_matcher
