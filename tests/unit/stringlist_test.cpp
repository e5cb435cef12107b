#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/StringList.h"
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

  // What the dialog shows, Save splits back: an entry that would not survive as it stands is
  // quoted (an entry with a blank used to come back as two).
  TStringList list;
  EXPECT_EQ(JoinComma(list), "");
  for (const char* s : {"a", "", "b c", "say \"hi\"", "x,y", "127.0.0.3 "}) list.Add(s);
  EXPECT_EQ(JoinComma(list), "a,,\"b c\",\"say \"\"hi\"\"\",\"x,y\",\"127.0.0.3 \"");
  EXPECT_EQ(SplitDelimited(JoinComma(list)), list.Items());
  TStringList one;
  one.Add("");
  EXPECT_EQ(SplitDelimited(JoinComma(one)), one.Items()) << "a list of one empty entry";
}

// Copies share their entries until one changes: whatever changes one list, by any way, never
// shows in a copy, before or after.
TEST(StringList, ACopyNeverSeesAChangeOfTheListItCameFrom) {
  TempDir dir;
  dir.Write("in.txt", "a\r\nb\r\n");
  struct Row {
    const char* what;
    void (*change)(TStringList&, const std::string& file);
    Entries after;
  };
  const Row rows[] = {
      {"Add", [](TStringList& l, const std::string&) { l.Add("z"); }, {"x", "y", "z"}},
      {"Clear", [](TStringList& l, const std::string&) { l.Clear(); }, {}},
      {"SetText", [](TStringList& l, const std::string&) { l.SetText("c"); }, {"c"}},
      {"LoadFromFile", [](TStringList& l, const std::string& f) { l.LoadFromFile(f); }, {"a", "b"}},
      {"assigned", [](TStringList& l, const std::string&) { l = TStringList(); }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TStringList list;
    list.Add("x");
    list.Add("y");
    TStringList copy = list;
    const TStringList copyOfCopy = copy;
    r.change(list, dir.File("in.txt"));
    EXPECT_EQ(list.Items(), r.after);
    EXPECT_EQ(copy.Items(), (Entries{"x", "y"}));
    EXPECT_EQ(copyOfCopy.Items(), (Entries{"x", "y"}));
    // And the other way round: the copy changed, the list stays.
    const Entries listNow = list.Items();
    r.change(copy, dir.File("in.txt"));
    EXPECT_EQ(list.Items(), listNow);
    EXPECT_EQ(copyOfCopy.Items(), (Entries{"x", "y"}));
  }

  // A failed load leaves the entries.
  TStringList list;
  list.Add("kept");
  EXPECT_THROW(list.LoadFromFile(dir.File("missing.txt")), std::exception);
  EXPECT_EQ(list.Items(), Entries{"kept"});
  // Equal entries compare equal, shared or not.
  TStringList a, b;
  a.Add("z");
  b.Add("z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, TStringList(a));
  b.Add("w");
  EXPECT_FALSE(a == b);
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
