// Who may read the status page and under which names: the decisions the HTTP side asks for at
// every connection and request, and the reading of the settings that feed them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "common/StatusAccess.h"

namespace {

// Gives the address as one 32-bit number, the form the checks take. A literal that does not parse
// makes value() throw, so a mistyped table row fails the test instead of being compared as some
// other address.
uint32_t Ip(const char* dotted) {
  return ParseDottedIpv4(dotted).value();
}

TEST(StatusAccess, AHostIsTheAddressReachedLocalhostOnLoopbackOrAListedName) {
  TStatusAccess listed;
  listed.Address = "0.0.0.0";
  // A listed entry may be a name or an address. The address here differs from the one the
  // connections reach, so only the list can let it through.
  listed.HostNames = {"relay.example.net", "192.0.2.80"};
  const TStatusAccess none;
  struct Case {
    const char* host;
    const char* local;  // the address the connection reached
    // A reference, so the settings objects have to be declared before the table and outlive it.
    const TStatusAccess& access;
    bool allowed;
  };
  // The Host value is split into a name and an optional port. A colon without digits, a port with
  // a letter or with six digits, and a trailing blank all refuse the request. Names match in full
  // and without regard to case, so RELAY.Example.NET passes, while example.net and the form with a
  // final dot do not.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", none, true},
      {"127.0.0.1:9100", "127.0.0.1", none, true},
      {"localhost", "127.0.0.1", none, true},
      {"LocalHost:9100", "127.0.0.1", none, true},
      // Loopback reached at another of its addresses.
      {"127.0.0.2:9100", "127.0.0.2", none, true},
      {"localhost", "127.0.0.2", none, true},
      // The rebinding this guards against: a name of the attacker's that resolves here.
      {"attacker.example:9100", "127.0.0.1", none, false},
      {"127.0.0.1.attacker.example", "127.0.0.1", none, false},
      {"", "127.0.0.1", none, false},
      {":9100", "127.0.0.1", none, false},
      {"127.0.0.1:", "127.0.0.1", none, false},
      {"127.0.0.1:91x", "127.0.0.1", none, false},
      {"127.0.0.1:123456", "127.0.0.1", none, false},
      {"[::1]:9100", "127.0.0.1", none, false},
      {"127.0.0.1 ", "127.0.0.1", none, false},
      {"127.000.0.1", "127.0.0.1", none, false},
      // Off loopback: the address reached, or a listed name, and nothing else.
      {"10.0.0.5:9100", "10.0.0.5", none, true},
      {"10.0.0.5", "10.0.0.5", listed, true},
      {"10.0.0.6", "10.0.0.5", listed, false},
      {"127.0.0.1", "10.0.0.5", listed, false},
      {"localhost", "10.0.0.5", none, false},
      {"relay.example.net:9100", "10.0.0.5", none, false},
      {"relay.example.net:9100", "10.0.0.5", listed, true},
      {"RELAY.Example.NET", "10.0.0.5", listed, true},
      {"relay.example.net.", "10.0.0.5", listed, false},
      {"example.net", "10.0.0.5", listed, false},
      {"192.0.2.80:80", "10.0.0.5", listed, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusHostAllowed(c.access, c.host, Ip(c.local)), c.allowed)
        << "Host: " << c.host << " at " << c.local;
  }
}

TEST(StatusAccess, LoopbackClientsAreServedAndOthersOnlyWhenListed) {
  TStatusAccess access;
  access.Allowed = {{Ip("192.0.2.7"), 32}, {Ip("10.1.0.0"), 16}};
  TStatusAccess everyone;
  // Zero bits match every address. This is an edge case for the mask, because shifting a 32-bit
  // value by 32 is undefined in C++.
  everyone.Allowed = {{0, 0}};
  struct Case {
    const char* client;
    const TStatusAccess& access;
    bool served;
  };
  const TStatusAccess none;
  const Case cases[] = {
      {"127.0.0.1", none, true},       {"127.255.0.9", none, true},
      {"128.0.0.1", none, false},      {"192.0.2.7", none, false},
      {"192.0.2.7", access, true},     {"192.0.2.8", access, false},
      {"10.1.0.0", access, true},      {"10.1.255.255", access, true},
      {"10.2.0.1", access, false},     {"10.0.255.255", access, false},
      {"203.0.113.9", everyone, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusClientAllowed(c.access, Ip(c.client)), c.served) << c.client;
  }
}

// Whatever cannot be read opens the page to nobody more than what could: the address falls back
// to loopback, an entry of a list that does not parse allows nothing; each is said.
TEST(StatusAccess, SettingsThatCannotBeReadOpenThePageToNobodyMore) {
  struct Case {
    const char* what;
    const char* address;  // nullptr: the key is not there
    const char* names;
    const char* allowed;
    std::string listens;
    std::vector<std::string> hostNames;
    std::vector<std::string> allowedRanges;
    std::vector<std::string> notes;  // UTF-8
  };
  const Case cases[] = {
      {"nothing written", nullptr, nullptr, nullptr, "127.0.0.1", {}, {}, {}},
      {"every address, two clients and a name, blanks and commas between",
       "0.0.0.0",
       " relay.example.net,Relay-2.example.net ",
       "192.0.2.7, 10.1.2.3/16\t10.9.9.9/32",
       "0.0.0.0",
       {"relay.example.net", "relay-2.example.net"},
       {"192.0.2.7", "10.1.0.0/16", "10.9.9.9"},
       {}},
      {"empty lists", "10.0.0.5", "", ",, ,", "10.0.0.5", {}, {}, {}},
      {"an address that is none",
       "localhost",
       nullptr,
       nullptr,
       "127.0.0.1",
       {},
       {},
       {"状态地址=localhost 无法识别 (应为点分的 IPv4 地址，如 0.0.0.0 或 10.0.0.5)，状态页只在 "
        "127.0.0.1 提供"}},
      {"an address with a blank",
       "0.0.0.0 ",
       nullptr,
       nullptr,
       "127.0.0.1",
       {},
       {},
       {"状态地址=0.0.0.0  无法识别 (应为点分的 IPv4 地址，如 0.0.0.0 或 10.0.0.5)，状态页只在 "
        "127.0.0.1 提供"}},
      {"an empty address",
       "",
       nullptr,
       nullptr,
       "127.0.0.1",
       {},
       {},
       {"状态地址= 无法识别 (应为点分的 IPv4 地址，如 0.0.0.0 或 10.0.0.5)，状态页只在 "
        "127.0.0.1 提供"}},
      {"entries that cannot be read among good ones",
       "0.0.0.0",
       "ok.example,中继,a_b,x:80",
       "10.0.0.7,10.0.0.300,10.1.0.0/33,10.2.0.0/16,10.3.0.0/,010.0.0.1,*",
       "0.0.0.0",
       {"ok.example"},
       {"10.0.0.7", "10.2.0.0/16"},
       {"状态主机名: 3 个条目无法识别 (应为主机名或 IPv4 地址)，不会接受这些名称: \"中继\"，"
        "\"a_b\"，\"x:80\"",
        "状态允许地址: 5 个条目无法识别 (应为点分的 IPv4 地址，或 地址/位数 如 10.0.0.0/24)，"
        "这些条目不放行任何地址: \"10.0.0.300\"，\"10.1.0.0/33\"，\"10.3.0.0/\" 等"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStatusAccess access;
    access.Address = "192.0.2.1";  // whatever was there before is replaced
    access.Allowed = {{0, 0}};
    access.HostNames = {"before"};
    std::vector<std::string> notes;
    // Calls one reader as the settings code would: key and value in GBK, and a null pointer for an
    // absent key. The value lives only until this call returns. The parameter is auto so that all
    // three readers fit.
    const auto read = [&](const char* key, const char* value, auto reader) {
      const std::string gbk = value ? Gbk(value) : std::string();
      reader(Gbk(key), value ? &gbk : nullptr, access, &notes);
    };
    // All three readers append to the same notes, so the order of these calls is the order the
    // expected notes follow.
    read("状态地址", c.address, ReadStatusAddress);
    read("状态主机名", c.names, ReadStatusHostNames);
    read("状态允许地址", c.allowed, ReadStatusAllowed);
    EXPECT_EQ(access.Address, c.listens);
    EXPECT_EQ(access.HostNames, c.hostNames);
    std::vector<std::string> ranges;
    for (const TIpv4Range& r : access.Allowed) ranges.push_back(r.Text());
    EXPECT_EQ(ranges, c.allowedRanges);
    std::vector<std::string> said;
    for (const std::string& n : notes) said.push_back(CodePage::ToUtf8(n));
    EXPECT_EQ(said, c.notes);
  }
}

}  // namespace
