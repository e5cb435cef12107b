// The word filter: every occurrence of a word, letter case ignored, becomes "**".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StringList.h"
#include "engine/WordMatcher.h"

// A word of one byte lengthens the text where it stands, and "*" doubles the stars the words
// before it wrote: a list that holds "*" many times would double a notice of stars again and
// again. A word whose result would be longer than this, and longer than the text it was given,
// leaves it cut here instead, at a character boundary. Four times the longest notice: a
// notice of a one-byte word, each "**" of it doubled once more by a "*", is never cut before
// the relay cuts it to what a packet holds.
constexpr size_t MaxFilteredBytes = 4 * 64 * 1024;

// Replaces every occurrence of word in text by "**". Case is ignored through upper-cased
// copies that keep byte positions; no occurrence starts on the second byte of a double-byte
// character; occurrences do not overlap. An empty word changes nothing. Returns how many
// occurrences it replaced.
size_t ReplaceWord(std::string& text, std::string_view word);

// Every word of the list, in list order, each on the result of the ones before it, word by
// word: ReplaceWord for every word. The reference that TWordFilter is tested against; its cost
// grows with the number of words. Returns how many occurrences it replaced.
size_t FilterTextPerWord(std::string& text, const TStringList& words);

// A word list made ready for filtering: the same result as FilterTextPerWord, at a cost that
// hardly depends on how many words there are. Built once with the list (for a long list, off the
// loop: ten million words take seconds), then only read, by any thread.
//
// Apply finds in one pass over the text which words occur: a multi-pattern matcher that reads
// the text as upper-cased, folding each character as it comes. When none does, as in most
// notices, that pass is all, and nothing is copied. Otherwise it replaces exactly as word by
// word, in list order, each on the result of the ones before it, for those words only.
// Skipping the others is exact because a replacement only removes bytes and puts "**" in their
// place: a word without '*' that occurs after a replacement lies within bytes of the original
// text, where it read the same and started on a character too — as long as every replacement
// so far began and ended on a character boundary. A word ending inside a double-byte character
// (in a lead byte) changes how the bytes after its occurrences pair up, and with that their
// case and where characters start; once such a word has replaced something, every later word
// is run. Words holding '*' are run whenever anything was found, as "**" may make them occur.
class TWordFilter {
 public:
  // No words: changes nothing.
  TWordFilter() = default;
  // Prepares the words; building called off on a helper thread (StopScope.h) raises
  // TStopRequested.
  explicit TWordFilter(const TStringList& words);

  // Filters text; returns how many occurrences it replaced.
  size_t Apply(std::string& text) const;
  // Filters a text that stays as it is: when it returns more than 0, out holds the filtered
  // text; otherwise out is left alone and the text goes as it came.
  size_t Apply(std::string_view text, std::string& out) const;

  // The heap bytes of what has been prepared: the upper-cased words, the matcher, the tables.
  size_t MemoryBytes() const;

 private:
  struct TWord {
    std::string upper;
    bool endsOnCharBoundary;  // read from its start, the word does not end inside a character
    bool hasStar;
  };

  // Replaces word in text, upperText being its upper-cased copy, adding to replaced. True when
  // upperText no longer is: the word replaced something and ends inside a character.
  static bool Replace(const TWord& word, std::string& text, std::string& upperText,
                      size_t& replaced);

  std::vector<TWord> words_;         // the non-empty words, in list order
  std::vector<uint32_t> starWords_;  // indices in words_ of the words holding '*', ascending
  // The words of each matcher pattern (an upper-cased word): indices in words_,
  // ascending, of pattern p at [patternWordsBegin_[p], patternWordsBegin_[p + 1]).
  std::vector<uint32_t> patternWordsBegin_;
  std::vector<uint32_t> patternWords_;
  TWordMatcher matcher_;
};
