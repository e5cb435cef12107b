#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

#include "platform/CodePage.h"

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
      // Found by fuzzing: a pair without a character took the byte after it along (a name's
      // closing bracket vanished from the log line).
      {"a pair that is no character is one mark", "\xAC\xAC]", bad + "]"},
      {"and the character after it stays whole", "\xAC\xAC\xC4\xE3", bad + "你"},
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

// Texts go to UTF-8 through a table of the double-byte characters made from the system's
// converter: for every two bytes a text can hold, and for runs of them between ASCII of every
// length, it must give what that converter gives.
TEST(CodePage, GbkToUtf8GivesTheSystemConvertersBytesForEveryPairOfBytes) {
  const iconv_t cd = iconv_open("UTF-8", "CP936");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  const auto system = [cd](std::string gbk) -> std::optional<std::string> {
    char out[16];
    char* in = gbk.data();
    size_t inLeft = gbk.size();
    char* o = out;
    size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      return std::nullopt;
    }
    return std::string(out, static_cast<size_t>(o - out));
  };
  const std::string bad = "\xEF\xBF\xBD";
  int wrong = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    std::string text, expected;
    for (int second = 0; second <= 0xFF; ++second) {
      const std::string pair = {static_cast<char>(lead), static_cast<char>(second)};
      const std::optional<std::string> converted = system(pair);
      // What has no character is one mark, and a byte that cannot be second is its own.
      const std::string want =
          converted ? *converted
                    : bad + (CodePage::IsTrailByte(static_cast<unsigned char>(second))
                                 ? std::string()
                                 : CodePage::ToUtf8(pair.substr(1)));
      if (CodePage::ToUtf8(pair) != want && ++wrong <= 10) {
        ADD_FAILURE() << std::hex << "0x" << lead << " 0x" << second;
      }
      if (converted) {
        const std::string ascii(static_cast<size_t>(second % 10), 'x');
        text += ascii + pair;
        expected += ascii + *converted;
      }
    }
    EXPECT_EQ(CodePage::ToUtf8(text), expected) << std::hex << "lead 0x" << lead;
  }
  EXPECT_EQ(wrong, 0);
  iconv_close(cd);
}

TEST(CodePage, Utf8ToGbkMarksWhatGbkCannotHoldAndEachByteThatIsNotUtf8) {
  const struct {
    const char* what;
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"ascii", "plain [x] 1", "plain [x] 1"},
      {"chinese", "你好", "\xC4\xE3\xBA\xC3"},
      {"no GBK form", "a\xF0\x9F\x98\x80z", "a?z"},
      {"cut short at the end", "ok\xE4\xBD", "ok??"},
      {"a bad lead does not take the letters after it",
       "\xE4"
       "AB",
       "?AB"},
      {"overlong", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"0xFF", "\xFF\xC4", "??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePage::FromUtf8(c.utf8), c.gbk) << c.what;
  }
  // Through UTF-16 the same, a lone surrogate being a character GBK cannot hold.
  EXPECT_EQ(CodePage::FromUtf16(CodePage::ToUtf16("\xC4\xE3"
                                                  "a")),
            "\xC4\xE3"
            "a");
  EXPECT_EQ(CodePage::FromUtf16(u"a\xD800z"), "a?z");
  EXPECT_EQ(CodePage::ToUtf16("a\xC4\xE3z"), u"a你z");
}

TEST(CodePage, UpperCasingALongTextMatchesUpperCasingItCharacterByCharacter) {
  // Long ASCII stretches go eight bytes at a time: the result must not depend on where a
  // stretch starts, nor on double-byte characters (full-width letters fold too) around it.
  std::string text;
  unsigned seed = 7;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 5000; ++i) {
    const unsigned r = next() % 10;
    if (r < 6) {
      text += static_cast<char>(0x20 + next() % 0x60);  // printable ASCII, both cases
    } else if (r < 8) {
      text += "\xA3";  // full-width Latin
      text += static_cast<char>(0xC1 + next() % 0x3A);
    } else {
      text += static_cast<char>(0x81 + next() % 0x7E);  // any lead byte, any trail
      text += static_cast<char>(0x40 + next() % 0xBF);
    }
  }
  std::string expected;
  for (size_t i = 0; i < text.size();) {
    const size_t len = CodePage::IsLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
    expected += CodePage::Upper(std::string_view(text).substr(i, len));
    i += len;
  }
  EXPECT_EQ(CodePage::Upper(text), expected);
  EXPECT_EQ(CodePage::Upper("abcdefghijklmnopqrstuvwxyz{|}~`@[\\]^_0123456789"),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ{|}~`@[\\]^_0123456789");
}
