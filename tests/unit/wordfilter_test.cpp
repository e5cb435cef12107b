#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "RandomGbk.h"
#include "common/ServerConfig.h"
#include "engine/WordFilter.h"

namespace {

struct TFilterCase {
  const char* what;
  std::vector<std::string> words;
  std::string text;
  std::string expected;
};

std::vector<TFilterCase> Cases() {
  const std::string fullA = "\xA3\xC1";  // full-width A
  const std::string fullSmallA = "\xA3\xE1";
  return {
      {"words in list order", {"www", "com"}, "hi www and com", "hi ** and **"},
      {"case ignored, neighbours keep theirs", {"www"}, "aWWWb Www wwW", "a**b ** **"},
      {"left to right, no overlap", {"aa"}, "aaa", "**a"},
      {"each word works on the result", {"ab", "*"}, "xaby", "x****y"},
      {"empty word harmless", {"", "b"}, "abc", "a**c"},
      {"empty text", {"x"}, "", ""},
      {"match at the very end", {"yz"}, "xyz", "x**"},
      {"second byte never folded", {"\x81\x57"}, "\x81\x77", "\x81\x77"},
      {"second byte never folded, other way", {"\x81\x77"}, "\x81\x57", "\x81\x57"},
      {"same double-byte character", {"\x81\x57"}, "a\x81\x57", "a**"},
      {"word starts on a second byte",
       {"@1"},
       "\x81\x40"
       "1",
       "\x81\x40"
       "1"},
      {"word after a whole character", {"@1"}, "\x81\x40@1", "\x81\x40**"},
      {"even lead run before it", {"@"}, "\x81\x81@", "\x81\x81**"},
      {"odd lead run before it", {"@"}, "\x81\x81\x81@", "\x81\x81\x81@"},
      {"run counted back to the search start", {"\x81"}, "\x81\x81\x81", "******"},
      {"full-width letter, lower word", {fullSmallA}, "x" + fullA + "y", "x**y"},
      {"full-width letter, upper word", {fullA}, fullSmallA, "**"},
      // After "x\x81" goes, A3 E1 is a character of its own, and upper-cases.
      {"case read afresh after a word ending in a lead byte",
       {"x\x81", fullA},
       "x\x81" + fullSmallA,
       "****"},
      {"default words", DefaultFilterWords(), Gbk("访问网站WWW.abc.Com领取草药"),
       Gbk("访问****.abc.**领取**药")},
      // What one pass over the original text cannot tell by itself.
      // "@" is the second byte of \x81@ until "a\x81" goes: then it is a character.
      {"a word ending in a lead byte makes a later one start a character",
       {"a\x81", "@"},
       "a\x81@",
       "****"},
      {"a later word gone after an earlier one", {"ab", "bc"}, "abc", "**c"},
      {"a later word left fewer times", {"ab", "b"}, "abb", "****"},
      {"a word with * found only after a replacement", {"a", "***"}, "aa", "***"},
      {"a word with * before the others", {"*", "a"}, "*a", "****"},
      {"duplicate words, other case", {"ab", "AB", "ab"}, "xaBy", "x**y"},
      {"words that are prefix and suffix of each other",
       {"abc", "ab", "bc", "c"},
       "abcabxbc",
       "****x**"},
  };
}

}  // namespace

TEST(WordFilter, Cases) {
  for (const auto& c : Cases()) {
    TStringList words;
    for (const auto& w : c.words) words.Add(w);
    std::string text = c.text;
    TWordFilter(words).Apply(text);
    EXPECT_EQ(text, c.expected) << c.what;
    std::string perWord = c.text;
    FilterTextPerWord(perWord, words);
    EXPECT_EQ(perWord, c.expected) << c.what << " (word by word)";
    if (c.words.size() == 1) {
      std::string single = c.text;
      ReplaceWord(single, c.words[0]);
      EXPECT_EQ(single, c.expected) << c.what << " (one word)";
    }
  }
}

namespace {

TStringList ListOf(const std::vector<std::string>& words) {
  TStringList list;
  for (const auto& w : words) list.Add(w);
  return list;
}

}  // namespace

// The one-pass filter against the word-by-word reference, on random texts and lists.
TEST(WordFilter, SameAsWordByWord) {
  RandomGbk::TRandom random(20240611);
  int changed = 0;
  int starReplaced = 0;
  int leadEndingReplaced = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const std::string text = random.MixCase(random.Pieces(24));
    std::vector<std::string> words;
    const size_t count = random.Below(12);
    for (size_t i = 0; i < count; ++i) words.push_back(random.Word(text, words));
    const TStringList list = ListOf(words);

    std::string expected = text;
    FilterTextPerWord(expected, list);
    std::string got = text;
    const TWordFilter filter(list);
    filter.Apply(got);
    ASSERT_EQ(got, expected) << "iteration " << iteration << "\ntext "
                             << testing::PrintToString(text) << "\nwords "
                             << testing::PrintToString(words);
    // The same prepared filter on a second text.
    const std::string other = random.MixCase(random.Pieces(24));
    std::string otherExpected = other;
    FilterTextPerWord(otherExpected, list);
    std::string otherGot = other;
    filter.Apply(otherGot);
    ASSERT_EQ(otherGot, otherExpected) << "iteration " << iteration << " (second text)";

    if (expected != text) ++changed;
    std::string step = text;
    for (const auto& w : words) {
      const std::string before = step;
      ReplaceWord(step, w);
      if (w.find('*') != std::string::npos && step != before) ++starReplaced;
      size_t i = 0;
      while (i < w.size()) i += CodePage::IsLeadByte(static_cast<unsigned char>(w[i])) ? 2 : 1;
      if (i != w.size() && step != before) ++leadEndingReplaced;
    }
  }
  // The cases are worth something: most change the text, and often enough a word with '*' or
  // one that ends in a lead byte replaces something.
  EXPECT_GT(changed, 10000);
  EXPECT_GT(starReplaced, 1000);
  EXPECT_GT(leadEndingReplaced, 1000);
}

// A filter answers for the words it was built with, whatever becomes of that list object after,
// and counts the occurrences it replaced.
TEST(WordFilter, FiltersWithTheWordsItWasBuiltWithAndCountsWhatItReplaced) {
  TStringList list;
  list.Add("ab");
  const TWordFilter first(list);
  list.Add("cd");
  const TWordFilter second(list);
  list.SetText("cd");
  const TWordFilter third(list);
  TStringList other;
  other.Add("b");
  list = other;
  const TWordFilter fourth(list);
  list.Clear();
  const TWordFilter fifth(list);
  TStringList sixthWords;
  sixthWords.Add("c");
  sixthWords.Add("*");
  const TWordFilter sixth(sixthWords);
  const struct {
    const TWordFilter& filter;
    std::string expected;
    size_t replaced;
  } rows[] = {
      {first, "**cd", 1}, {second, "****", 2},   {third, "ab**", 1},         {fourth, "a**cd", 1},
      {fifth, "abcd", 0}, {sixth, "ab****d", 3}, {TWordFilter(), "abcd", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    std::string text = "abcd";
    EXPECT_EQ(r.filter.Apply(text), r.replaced);
    EXPECT_EQ(text, r.expected);
  }
}

// "*" becomes "**": every "*" of the list doubles the stars of the text, those the words before
// it wrote included. A list that holds it many times would grow a notice of stars without bound
// (twenty of them made a megabyte of each star); a word whose result would pass the bound
// leaves the text cut there instead, at a character boundary, both ways alike.
TEST(WordFilter, AListThatLengthensTheTextCannotGrowItWithoutBound) {
  const TStringList list = ListOf({"a", "*", "*", "*", "*", "*", "*", "*", "*", "*", "*",
                                   "*", "*", "*", "*", "*", "*", "*", "*", "*", "*"});
  const std::string cao = Gbk("草");
  for (const std::string& text : {std::string(64, '*'), "a" + cao + "*" + cao + "*", cao + "a"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string perWord = text;
    const size_t perWordCount = FilterTextPerWord(perWord, list);
    std::string prepared = text;
    EXPECT_EQ(TWordFilter(list).Apply(prepared), perWordCount);
    EXPECT_EQ(prepared, perWord);
    EXPECT_LE(perWord.size(), MaxFilteredBytes);
    EXPECT_EQ(CodePage::CharBoundaryWithin(perWord, perWord.size()), perWord.size());
  }
  // Within the bound nothing is cut: "a" and one "*" make four stars of each "a".
  std::string text(MaxFilteredBytes / 4, 'a');
  EXPECT_EQ(TWordFilter(ListOf({"a", "*"})).Apply(text), MaxFilteredBytes / 4 * 3);
  EXPECT_EQ(text, std::string(MaxFilteredBytes, '*'));
}
