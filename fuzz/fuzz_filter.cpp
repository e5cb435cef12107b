// Any word list and any text through the prepared word filter and through the plain word-by-word
// replacement: both must give the same bytes and count the same replacements. The same prepared
// filter then filters its own result again, as it serves broadcast after broadcast.
//
// Input: the words, each ended by '\n' (two in a row make an empty word), up to the first NUL;
// the text is everything after that NUL, any byte included. Without a NUL there are no words
// and the whole input is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "StringList.h"
#include "WordFilter.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

void FilterBothWays(const TWordFilter& filter, const TStringList& words, std::string& text) {
  std::string expected = text;
  const size_t expectedCount = FilterTextPerWord(expected, words);
  const size_t count = filter.Apply(text);
  Check(text == expected, "the prepared filter and word by word give different bytes");
  Check(count == expectedCount, "the prepared filter and word by word count differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  TStringList words;
  std::string text(input);
  if (nul != std::string_view::npos) {
    std::string_view list = input.substr(0, nul);
    text = input.substr(nul + 1);
    while (!list.empty()) {
      const size_t end = list.find('\n');
      words.Add(std::string(list.substr(0, end)));
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
  }
  const TWordFilter filter(words);
  FilterBothWays(filter, words, text);
  FilterBothWays(filter, words, text);
  return 0;
}
