#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/CodePage.h"
#include "EachVectors.h"
#include "RandomGbk.h"
#include "engine/WordMatcher.h"

namespace {

// The first position, from the start, where pattern occurs at a character start; npos if none.
size_t FirstAtCharStart(const std::string& text, const std::string& pattern) {
  std::vector<bool> start(text.size() + 1, false);
  for (size_t i = 0; i < text.size();) {
    start[i] = true;
    i += CodePage::IsLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
  }
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    if (start[at]) return at;
  }
  return std::string::npos;
}

// Compares the matcher with the plain search in the upper-cased text: the same patterns found,
// in the order of the end of their first occurrence (patterns ending at the same place in any
// order). Returns how many.
int ExpectSameAsPlainSearch(const std::string& rawText, const std::vector<std::string>& patterns,
                            int iteration) {
  const TWordMatcher matcher(patterns);
  std::vector<uint32_t> got = matcher.FindAtCharStarts(rawText);
  const std::string text = CodePage::Upper(rawText);
  std::vector<std::pair<size_t, uint32_t>> expected;  // (end of first occurrence, pattern)
  for (uint32_t i = 0; i < patterns.size(); ++i) {
    const size_t at = FirstAtCharStart(text, patterns[i]);
    if (at != std::string::npos) expected.emplace_back(at + patterns[i].size(), i);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint32_t> expectedOrder;
  for (const auto& e : expected) expectedOrder.push_back(e.second);
  EXPECT_EQ(got.size(), expectedOrder.size())
      << "iteration " << iteration << " text " << testing::PrintToString(rawText);
  if (got.size() != expectedOrder.size()) return 0;
  for (size_t k = 0; k < got.size(); ++k) {
    const size_t gotEnd = FirstAtCharStart(text, patterns[got[k]]) + patterns[got[k]].size();
    EXPECT_EQ(gotEnd, expected[k].first) << "iteration " << iteration << " position " << k;
  }
  std::sort(got.begin(), got.end());
  std::sort(expectedOrder.begin(), expectedOrder.end());
  EXPECT_EQ(got, expectedOrder) << "iteration " << iteration;
  return static_cast<int>(got.size());
}

}  // namespace

// The matcher against a plain search, with patterns short and long, sharing starts and ends,
// and pieces of the text taken from anywhere, second bytes included; with each kind of vector
// instructions.
TEST(WordMatcher, SameAsPlainSearch) {
  ForEachVectors([] {
    RandomGbk::TRandom random(7);
    int found = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
      const bool longOnes = iteration % 4 == 0;
      std::string text = random.Pieces(longOnes ? 120 : 30);
      std::vector<std::string> patterns;
      const size_t count = 1 + random.Below(10);
      for (size_t i = 0; i < count; ++i) {
        std::string p;
        if (longOnes && !text.empty() && random.Chance(50)) {
          const size_t at = random.Below(text.size());
          p = text.substr(at, 1 + random.Below(std::min<size_t>(100, text.size() - at)));
        } else {
          p = random.Word(text, patterns);
        }
        // Mostly upper-cased, as the filter gives them; as they come, a lower-case letter at a
        // character start is never found.
        if (random.Chance(75)) p = CodePage::Upper(p);
        if (p.empty() || std::find(patterns.begin(), patterns.end(), p) != patterns.end()) continue;
        patterns.push_back(p);
      }
      found += ExpectSameAsPlainSearch(text, patterns, iteration);
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(found, 3000);
  });
}

// Long texts are passed over 64 bytes at a time where no pattern may begin, and a character
// may lie across two blocks: Chinese text with runs of lone lead bytes and ASCII at random
// places, and the words at random places once each, found wherever they stand.
TEST(WordMatcher, PassesOverLongTextsBlockByBlock) {
  const std::string chinese = "\xBD\xF1\xCD\xED\xB0\xCB\xB5\xE3\xC8\xAB";  // five characters
  const std::vector<std::string> words = {"\xCD\xF8\xD5\xBE", "WWW", "\xB2\xDD", "\x81\x40"};
  ForEachVectors([&] {
    RandomGbk::TRandom random(5);
    int found = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
      std::string text;
      const size_t size = 64 + random.Below(900);
      while (text.size() < size) {
        const size_t kind = random.Below(100);
        if (kind < 80) {
          text += chinese.substr(2 * random.Below(5), 2);
        } else if (kind < 88) {
          text.append(1 + random.Below(3), '\x81');  // shifts how the bytes after it pair up
        } else if (kind < 97) {
          text += random.Pieces(2);
        } else {
          text += words[random.Below(words.size())];
        }
      }
      found += ExpectSameAsPlainSearch(text, words, iteration);
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(found, 400);
  });
}

// Nodes with many children (more than a word of labels holds): patterns that share a start
// and go on with many different bytes, ASCII and GBK.
TEST(WordMatcher, ManyChildrenPerNode) {
  std::vector<std::string> all;
  for (char c = '!'; c <= '`'; ++c) all.push_back(std::string("A") + c);
  for (int lead = 0xB0; lead <= 0xD7; lead += 3)
    all.push_back("\xB0\xA1" + std::string(1, char(lead)) + "\xA1");
  for (int trail = 0xA1; trail <= 0xFE; trail += 2)
    all.push_back("\xB0\xA1\xC0" + std::string(1, char(trail)));
  RandomGbk::TRandom random(11);
  int found = 0;
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<std::string> patterns;
    for (const auto& p : all) {
      if (random.Chance(60)) patterns.push_back(p);
    }
    std::string text;
    const size_t pieces = random.Below(40);
    for (size_t i = 0; i < pieces; ++i) {
      text += random.Chance(50) ? all[random.Below(all.size())] : random.Pieces(2);
    }
    found += ExpectSameAsPlainSearch(text, patterns, iteration);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(found, 1000);
}

// More patterns than a table per text is kept for: each one found still comes once, in the
// order of the end of its first occurrence.
TEST(WordMatcher, EachOfAVeryLongListIsReportedOnce) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 70000; ++i) patterns.push_back("P" + std::to_string(i) + ";");
  EXPECT_EQ(ExpectSameAsPlainSearch("p69999;p5;p69999;x p5; p123;p123;p0;", patterns, 0), 4);
  EXPECT_EQ(ExpectSameAsPlainSearch("p70000;", patterns, 1), 0);
}

// The text is read upper-cased, a character at a time, and characters that begin no pattern are
// passed over by their first two bytes: where either could go wrong.
TEST(WordMatcher, ReadsTheTextUpperCased) {
  const std::string fullA = "\xA3\xC1";  // full-width A
  const std::string fullSmallA = "\xA3\xE1";
  const std::string cjk = "\xCD\xF8";  // a Chinese character
  const struct {
    const char* what;
    std::vector<std::string> patterns;
    std::string text;
    std::vector<uint32_t> found;
  } cases[] = {
      {"ASCII folds", {"WWW", "COM"}, "a wWw.x.Com", {0, 1}},
      {"a lower-case pattern is never found at a character start", {"www"}, "www", {}},
      {"full-width folds whole", {fullA}, "x" + fullSmallA, {0}},
      {"a second byte never folds", {"\x81W"}, "\x81w", {}},
      {"a lone lead byte pattern", {"\x81"}, cjk + "\x81\x40", {0}},
      {"a lone lead byte pattern, last byte of the text", {"\x81"}, "a\x81", {0}},
      {"the last byte alone", {"X"}, cjk + "x", {0}},
      {"ASCII, then a character that folds", {"A" + fullA}, "a" + fullSmallA, {0}},
      {"ASCII, then Chinese, no match", {"AB"}, "a" + cjk + "b", {}},
      {"a pattern inside a character is passed over", {"@1"}, "\x81@1", {}},
      {"after an odd run of lead bytes", {"@1"}, "\x81\x81\x81@1", {}},
      {"after an even run of lead bytes", {"@1"}, "\x81\x81@1", {0}},
      {"Chinese, one word of two characters", {cjk + cjk, "X"}, cjk + "a" + cjk + cjk, {0}},
  };
  ForEachVectors([&] {
    for (const auto& c : cases) {
      EXPECT_EQ(TWordMatcher(c.patterns).FindAtCharStarts(c.text), c.found) << c.what;
      // The same far into a text, past blocks passed over.
      const std::string pad(130, 'z');
      EXPECT_EQ(TWordMatcher(c.patterns).FindAtCharStarts(pad + c.text), c.found) << c.what;
    }
  });
}

TEST(WordMatcher, RefusesEmptyAndDuplicatePatterns) {
  EXPECT_THROW(TWordMatcher(std::vector<std::string>{"a", ""}), std::invalid_argument);
  EXPECT_THROW(TWordMatcher(std::vector<std::string>{"ab", "b", "ab"}), std::invalid_argument);
  EXPECT_TRUE(TWordMatcher().FindAtCharStarts("abc").empty());
  EXPECT_TRUE(TWordMatcher(std::vector<std::string>{}).FindAtCharStarts("abc").empty());
}
