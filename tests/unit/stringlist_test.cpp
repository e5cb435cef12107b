#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "StringList.h"
#include "TempDir.h"

using Entries = std::vector<std::string>;

TEST(StringList, ListFileLoadAndSave) {
  struct Row {
    std::string file;
    Entries entries;
    std::string saved;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Row rows[] = {
      {"a\r\nb\r\n", {"a", "b"}, "a\r\nb\r\n"},
      {"a\nb", {"a", "b"}, "a\r\nb\r\n"},
      {"a\rb\r", {"a", "b"}, "a\r\nb\r\n"},
      {"a\r\r\nb\n\rc", {"a", "", "b", "", "c"}, "a\r\n\r\nb\r\n\r\nc\r\n"},
      {"\r\n", {""}, "\r\n"},
      {"", {}, ""},
      {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}, "a\r\nb\r\n"},
      {std::string("\0a", 2), {}, ""},
      {bom + "127.0.0.1\r\n", {bom + "127.0.0.1"}, bom + "127.0.0.1\r\n"},
      {" 127.0.0.1 \t\r\n", {" 127.0.0.1 \t"}, " 127.0.0.1 \t\r\n"},
  };
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.file));
    dir.Write("in.txt", r.file);
    TStringList list;
    list.Add("stale");
    list.LoadFromFile(dir.File("in.txt"));
    EXPECT_EQ(list.Items(), r.entries);
    list.SaveToFile(dir.File("out.txt"));
    EXPECT_EQ(dir.Read("out.txt"), r.saved);
  }
}

TEST(StringList, SplittingRule) {
  struct Row {
    std::string text;
    Entries entries;
  };
  const Entries two = {"127.0.0.1", "192.168.1.2"};
  const Row rows[] = {
      {"127.0.0.1,192.168.1.2", two},
      {"127.0.0.1, 192.168.1.2", two},
      {"127.0.0.1 192.168.1.2", two},
      {"127.0.0.1\r\n192.168.1.2", two},
      {" \t127.0.0.1 ,\r\n 192.168.1.2\r\n", two},
      {"a,,b", {"a", "", "b"}},
      {"a, \r\n,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a,\r\n", {"a"}},
      {"a, ", {"a"}},
      {",a", {"", "a"}},
      {",", {"", ""}},
      {" , ", {""}},
      {"", {}},
      {" \t\r\n\x01", {}},
      {"a b", {"a", "b"}},
      {"\"a b\",\"x,y\"", {"a b", "x,y"}},
      {"\"say \"\"hi\"\"\" \"\"", {"say \"hi\"", ""}},
      {"\"ab\"c", {"ab", "c"}},
      {"a\"b", {"a\"b"}},
      {Gbk("网站,网址"), {Gbk("网站"), Gbk("网址")}},
      // A lead byte takes the next byte along, even a comma or a quote.
      {"\x81,a,b", {"\x81,a", "b"}},
      {"\x81\" x", {"\x81\"", "x"}},
      {"\"\x81\"x\"", {"\x81\"x"}},
      // Unclosed: the rest of the text, doubled quotes undoubled.
      {"x,\"a b,\"\"c", {"x", "a b,\"c"}},
      {"\"a\"\"", {"a\""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.text));
    EXPECT_EQ(SplitDelimited(r.text), r.entries);
  }

  TStringList list;
  EXPECT_EQ(JoinComma(list), "");
  for (const char* s : {"a", "", "b c"}) list.Add(s);
  EXPECT_EQ(JoinComma(list), "a,,b c");
}
