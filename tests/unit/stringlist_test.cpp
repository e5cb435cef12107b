#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Errors.h"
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
      // A byte-order mark says UTF-8 and is not part of the first entry.
      {bom + "127.0.0.1\r\n", {"127.0.0.1"}, "127.0.0.1\r\n"},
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

TEST(StringList, VersionChangesWithEveryChange) {
  TempDir dir;
  dir.Write("in.txt", "a\r\nb\r\n");
  TStringList list;
  std::vector<uint64_t> seen = {list.Version()};
  auto changed = [&](const char* what) {
    SCOPED_TRACE(what);
    for (uint64_t v : seen) EXPECT_NE(list.Version(), v);
    seen.push_back(list.Version());
  };
  list.Add("x");
  changed("Add");
  list.Clear();
  changed("Clear");
  list.Clear();
  changed("Clear of an empty list");
  list.SetText("a\r\nb");
  changed("SetText");
  list.LoadFromFile(dir.File("in.txt"));
  changed("LoadFromFile");
  EXPECT_THROW(list.LoadFromFile(dir.File("missing.txt")), std::exception);
  EXPECT_EQ(list.Version(), seen.back()) << "a failed load leaves the entries, and the version";

  // A copy holds the same entries; what is assigned or moved in, or moved out, is a change.
  const TStringList copy = list;
  EXPECT_EQ(copy, list);
  TStringList other;
  other.Add("y");
  const uint64_t otherBefore = other.Version();
  other = list;
  EXPECT_NE(other.Version(), otherBefore);
  EXPECT_EQ(other, list);
  TStringList moved = std::move(other);
  EXPECT_EQ(moved, list);
  EXPECT_NE(other.Version(), moved.Version());  // NOLINT(bugprone-use-after-move)
  const uint64_t movedBefore = moved.Version();
  moved = TStringList();
  EXPECT_NE(moved.Version(), movedBefore);
  EXPECT_TRUE(moved.IsEmpty());

  // Equal entries compare equal whatever their versions.
  TStringList a, b;
  a.Add("z");
  b.Add("z");
  EXPECT_NE(a.Version(), b.Version());
  EXPECT_EQ(a, b);
}

// A file past either bound cannot be read, and says why; the entries stay as they were.
TEST(StringList, AListFilePastItsBoundsCannotBeRead) {
  TempDir dir;
  const std::string path = dir.File("list.txt");
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string reason;  // what the message ends with
  };
  const Row rows[] = {
      {"a sparse terabyte", [&] { std::filesystem::resize_file(path, uint64_t{1} << 40); },
       "File too large (more than 268435456 bytes)"},
      {"one byte past the bound",
       [&] { std::filesystem::resize_file(path, TStringList::kMaxFileBytes + 1); },
       "File too large (more than 268435456 bytes)"},
      {"one line too many",
       [&] { dir.Write("list.txt", std::string(TStringList::kMaxFileLines, '\n') + "x"); },
       "More than 16777216 lines"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dir.Write("list.txt", "");
    r.make();
    TStringList list;
    list.Add("kept");
    try {
      list.LoadFromFile(path);
      ADD_FAILURE() << "read";
    } catch (const EFileError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Cannot open file \"" + path + "\". ", 0), 0u) << message;
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), r.reason.size())),
                r.reason);
    }
    EXPECT_EQ(list.Items(), Entries{"kept"});
  }
}
