#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "WordFilter.h"

namespace {

struct TFilterCase {
  const char* what;
  std::vector<std::string> words;
  std::string text;
  std::string expected;
};

std::vector<std::string> DefaultWords() {
  std::vector<std::string> words;
  for (const char* w : {"草", "辅", "助", "群", "妈", "爸", "爷", "奶", "吊", "叼", "赌", "死",
                        "网站", "网址", "www", "com", "http"}) {
    words.push_back(Gbk(w));
  }
  return words;
}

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
      {"default words", DefaultWords(), Gbk("访问网站WWW.abc.Com领取草药"),
       Gbk("访问****.abc.**领取**药")},
  };
}

}  // namespace

TEST(WordFilter, Cases) {
  for (const auto& c : Cases()) {
    TStringList words;
    for (const auto& w : c.words) words.Add(w);
    std::string text = c.text;
    FilterText(text, words);
    EXPECT_EQ(text, c.expected) << c.what;
    if (c.words.size() == 1) {
      std::string single = c.text;
      ReplaceWord(single, c.words[0]);
      EXPECT_EQ(single, c.expected) << c.what << " (one word)";
    }
  }
}
