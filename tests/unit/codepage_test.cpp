#include <gtest/gtest.h>

#include <string>

#include "CodePage.h"

TEST(CodePage, GbkToUtf8KeepsWhatDecodesAndMarksEachByteThatDoesNot) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* what;
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"ascii", "plain [x] 1", "plain [x] 1"},
      {"chinese", "\xC4\xE3\xBA\xC3", "你好"},
      {"mixed",
       "a\xC4\xE3"
       "b\xBA\xC3"
       "c",
       "a你b好c"},
      {"lead byte then a blank",
       "\x81"
       " z",
       bad + " z"},
      {"lead byte then a letter is one character",
       "\x81"
       "Az",
       "丄z"},
      {"lone lead byte at the end", "ok\xC4", "ok" + bad},
      {"0xFF never starts a character",
       "\xFF"
       "x\xC4\xE3",
       bad + "x你"},
      {"zero byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"long text", std::string(5000, 'x') + "\xC4\xE3", std::string(5000, 'x') + "你"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePage::ToUtf8(c.gbk), c.utf8) << c.what;
  }
  EXPECT_EQ(CodePage::ToUtf8(Gbk("正在启动服务...")), "正在启动服务...");
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "\xC4\xE3";
  EXPECT_EQ(CodePage::ToUtf8(many).size(), 4000u * 3);
}
