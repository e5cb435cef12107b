// Any word list and any text through the prepared word filter and through the plain word-by-word
// replacement: both must give the same bytes and count the same replacements, with each kind of
// vector instructions the matcher may pass over text with on this machine. The same prepared
// filter then filters its own result again, as it serves broadcast after broadcast; and an input
// with the word list of the one before it is filtered by the filter prepared for that one (most
// mutations change one place of an input, often in its text), which also spares preparing it.
//
// Input: the words, each ended by '\n' (two in a row make an empty word), up to the first NUL;
// the text is everything after that NUL, any byte included. Without a NUL there are no words
// and the whole input is the text. A list with more than four words "*" is left out: each
// doubles the stars of the text, and a text past MaxFilteredBytes is cut after each word (the
// unit tests show it), which would have the fuzzer spend its time doubling stars.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/StringList.h"
#include "engine/WordFilter.h"
#include "engine/WordMatcher.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// With each kind of vector instructions the matcher may pass over text with on this machine,
// the best last, as it is left in use.
void FilterBothWays(const TWordFilter& filter, const TStringList& words, std::string& text) {
  std::string expected = text;
  const size_t expectedCount = FilterTextPerWord(expected, words);
  const auto best = static_cast<int>(TWordMatcher::BestVectors());
  std::string got;
  for (int v = 0; v <= best; ++v) {
    TWordMatcher::UseVectors(static_cast<TWordMatcher::TVectors>(v));
    got = text;
    const size_t count = filter.Apply(got);
    Check(got == expected, "the prepared filter and word by word give different bytes");
    Check(count == expectedCount, "the prepared filter and word by word count differently");
  }
  text.swap(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view list = nul == std::string_view::npos ? "" : input.substr(0, nul);
  std::string text(nul == std::string_view::npos ? input : input.substr(nul + 1));

  // The words and the filter prepared for them, kept for the next input.
  static std::string lastList;
  static TStringList words;
  static std::unique_ptr<TWordFilter> filter;
  if (!filter || list != lastList) {
    lastList = list;
    words.Clear();
    int stars = 0;
    for (std::string_view rest = list; !rest.empty();) {
      const size_t end = rest.find('\n');
      words.Add(std::string(rest.substr(0, end)));
      stars += words[words.Count() - 1] == "*";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (stars > 4) {
      filter.reset();
      return 0;
    }
    filter = std::make_unique<TWordFilter>(words);
  }
  FilterBothWays(*filter, words, text);
  FilterBothWays(*filter, words, text);
  return 0;
}
