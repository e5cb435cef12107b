/*
 * Checks TAddressSet against a hand-written table and against a plain scan of the same list.
 * ListOf turns the test data into a TStringList, and ListedByScan gives the reference answer with
 * no set involved. The table runs both, so a wrong row shows up as a failure of the scan too, and
 * the random test can then rely on the scan alone. One more test changes the list after the set
 * was built from it and expects the old answers.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/AddressSet.h"
#include "platform/StringList.h"

namespace {

TStringList ListOf(const std::vector<std::string>& entries) {
  TStringList list;
  for (const auto& e : entries) list.Add(e);
  return list;
}

// The rule as the whitelist has always read it: entry by entry.
bool ListedByScan(const TStringList& list, const std::string& address) {
  // Folds a to z by hand, so the locale has no say and bytes from 0x80 up stay as they are,
  // whether char is signed or not.
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (const std::string& entry : list) {
    // With equal sizes one index serves both strings. An empty entry then matches an empty address
    // alone: the loop does not run and same stays true.
    if (entry.size() != address.size()) continue;
    bool same = true;
    for (size_t i = 0; i < entry.size() && same; ++i) same = up(entry[i]) == up(address[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

TEST(AddressSet, Rule) {
  struct Row {
    const char* what;
    std::vector<std::string> list;
    std::string address;
    bool listed;
  };
  // '@' and '`', like '[' and '{', differ by 0x20 just as the two cases of a letter do, so a fold
  // that flips that bit without a range check would fail here. The literal with a byte 0 is split
  // in two because "\02" would be read as one octal escape.
  const Row rows[] = {
      {"exact", {"127.0.0.1"}, "127.0.0.1", true},
      {"among others", {"10.0.0.2", "127.0.0.1", "192.168.1.2"}, "192.168.1.2", true},
      {"not there", {"10.0.0.2", "127.0.0.1"}, "10.0.0.3", false},
      {"ASCII letters, either case", {"fe80::abcd"}, "FE80::ABCD", true},
      {"ASCII letters, mixed case", {"LocalHost"}, "lOCALhOST", true},
      {"longer address", {"10.0.0.1"}, "10.0.0.10", false},
      {"shorter address", {"10.0.0.10"}, "10.0.0.1", false},
      {"blank after the entry", {"10.0.0.1 "}, "10.0.0.1", false},
      {"blank before the entry", {" 10.0.0.1"}, "10.0.0.1", false},
      {"tab after the entry", {"10.0.0.1\t"}, "10.0.0.1", false},
      {"empty entry, an address", {""}, "10.0.0.1", false},
      {"empty entry beside the address", {"", "10.0.0.1"}, "10.0.0.1", true},
      {"empty entry, empty address", {""}, "", true},
      {"empty list", {}, "127.0.0.1", false},
      {"empty list, empty address", {}, "", false},
      {"non-ASCII bytes not folded", {"\xC1"}, "\xE1", false},
      {"full-width letters not folded", {"\xA3\xC1"}, "\xA3\xE1", false},
      {"non-ASCII bytes equal", {"\xA3\xC1.1"}, "\xA3\xC1.1", true},
      {"no other ASCII folded: @ and `", {"a@b"}, "A`B", false},
      {"no other ASCII folded: [ and {", {"["}, "{", false},
      {"a byte 0 inside",
       {std::string("1\0"
                    "2",
                    3)},
       std::string("1\0"
                   "2",
                   3),
       true},
      {"duplicate entries", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}, "10.0.0.1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const TStringList list = ListOf(r.list);
    EXPECT_EQ(TAddressSet(list).Contains(r.address), r.listed);
    EXPECT_EQ(ListedByScan(list, r.address), r.listed) << "the table itself";
  }
}

// A set answers for the list it was built with, whatever becomes of that list object after.
TEST(AddressSet, AnswersForTheListItWasBuiltWith) {
  EXPECT_FALSE(TAddressSet().Contains("10.0.0.1"));
  EXPECT_FALSE(TAddressSet().Contains(""));
  EXPECT_EQ(TAddressSet().MemoryBytes(), 0u);
  EXPECT_EQ(TAddressSet(TStringList()).MemoryBytes(), 0u);

  // The list is refilled, added to and cleared after the set is built; a set that kept a reference
  // to it would change its answers.
  TStringList list = ListOf({"10.0.0.1", "10.0.0.2"});
  const TAddressSet set(list);
  list.SetText("10.0.0.3\r\n");
  list.Add("10.0.0.4");
  EXPECT_TRUE(set.Contains("10.0.0.1"));
  EXPECT_TRUE(set.Contains("10.0.0.2"));
  EXPECT_FALSE(set.Contains("10.0.0.3"));
  EXPECT_EQ(set.List().Items(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  list.Clear();
  EXPECT_TRUE(set.Contains("10.0.0.2"));

  // One built on the changed list follows it.
  list.Add("192.168.1.2");
  const TAddressSet other(list);
  EXPECT_FALSE(other.Contains("10.0.0.1"));
  EXPECT_TRUE(other.Contains("192.168.1.2"));
}

// Many entries, many collisions of the slots: the same answers as the scan.
TEST(AddressSet, SameAsScan) {
  std::mt19937 rng(5);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // The alphabet has 18 characters, the number given to below(); the two must change together, or
  // the index runs past the end or leaves letters unused.
  const std::string alphabet = "0123456789.:aAbBfF";
  auto address = [&] {
    std::string s;
    // Lengths run from 0 to 7, so empty, repeated and case-differing addresses all come up often.
    const int length = below(8);
    for (int i = 0; i < length; ++i) s += alphabet[static_cast<size_t>(below(18))];
    return s;
  };
  TStringList list;
  for (int i = 0; i < 3000; ++i) list.Add(address());
  const TAddressSet set(list);
  int listed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string a = address();
    const bool expected = ListedByScan(list, a);
    ASSERT_EQ(set.Contains(a), expected) << testing::PrintToString(a);
    listed += expected;
  }
  // Both answers must be frequent, or the comparison would prove little. Lengths 0 and 1 are a
  // quarter of the 20000 addresses, and nearly all of those are listed.
  EXPECT_GT(listed, 2000);
  EXPECT_LT(listed, 18000);
}
