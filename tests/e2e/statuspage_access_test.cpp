// Who the status page answers, and how: the methods HTTP gives a read-only resource, the
// address it listens on, the names a request may give it and the clients it serves, as the
// settings and the command line say, with what cannot be read opening it to nobody more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "HttpGet.h"
#include "Peer.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

const char* const kIni = "跨服广播配置.ini";

// An IPv4 address of this machine outside the loopback network: a client connecting from it to
// it is no loopback client. None on a machine with loopback alone.
std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (ntohl(a.s_addr) >> 24 == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// The INI the relay reads, with the status page's lines given.
void WriteIni(const Relay& relay, uint16_t statusPort, const std::vector<std::string>& lines) {
  std::vector<std::string> ini = {"[配置]", "端口=" + std::to_string(relay.Port()),
                                  "状态端口=" + std::to_string(statusPort)};
  ini.insert(ini.end(), lines.begin(), lines.end());
  relay.Folder().Write(kIni, GbkLines(ini));
}

// Whether the relay has logged this line since it started (the page's lines come before the
// service's start, which the relay has been waited for).
bool Said(Relay& relay, const std::string& entry) {
  const std::vector<std::string> entries = relay.Server().Entries();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A request to the page at `to` from `from`, naming host.
HttpReply Ask(uint16_t port, const std::string& to, const std::string& from,
              const std::string& host, const std::string& path = "/status") {
  return HttpRequest(port, path, {.host = host, .to = to, .from = from});
}

TEST(StatusPageAccess, HeadIsAnsweredAsGetWithoutABodyAndOtherMethodsGet405WithAllow) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  for (const char* path : {"/", "/status", "/metrics", "/log?after=1"}) {
    SCOPED_TRACE(path);
    // Both answers from one snapshot: the GETs around the HEAD agree.
    HttpReply before, head, after;
    for (int attempt = 0; attempt < 3; ++attempt) {
      before = HttpRequest(statusPort, path, {});
      head = HttpRequest(statusPort, path, {.method = "HEAD"});
      after = HttpRequest(statusPort, path, {});
      if (before.body == after.body) break;
    }
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(before.body, after.body);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "") << "a HEAD answer carries no body";
    EXPECT_EQ(HeaderValue(head, "Content-Length"), std::to_string(before.body.size()));
    for (const char* header : {"Content-Type", "Cache-Control", "Content-Security-Policy"}) {
      EXPECT_EQ(HeaderValue(head, header), HeaderValue(before, header)) << header;
    }
  }
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
    SCOPED_TRACE(method);
    const HttpReply reply = HttpRequest(statusPort, "/status", {.method = method});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(HeaderValue(reply, "Allow"), "GET, HEAD");
  }
  EXPECT_EQ(HttpGet(statusPort, "/status").status, 200) << "still serving";
}

// Off loopback, a client is served only when listed, and a request only under the address it
// reached or a listed name; a reload changes who, and says that where it listens waits for a
// new start.
TEST(StatusPageAccess, OffLoopbackOnlyListedClientsAreServedUnderTheAddressOrAListedName) {
  const std::optional<std::string> own = NonLoopbackAddress();
  if (!own) GTEST_SKIP() << "this machine has no address outside the loopback network";
  const uint16_t statusPort = FreePort();
  const std::string port = std::to_string(statusPort);
  Relay relay({.ini = {"状态端口=" + port, "状态地址=0.0.0.0"}});
  EXPECT_TRUE(Said(relay, "状态页: http://0.0.0.0:" + port + "/"));
  EXPECT_TRUE(Said(relay, "状态页允许访问: 本机"));

  // Not listed: hung up on before a byte is read.
  const HttpReply unlisted = Ask(statusPort, *own, *own, *own + ":" + port);
  EXPECT_TRUE(unlisted.closed) << unlisted.status << " " << unlisted.headers;
  EXPECT_EQ(unlisted.status, 0);
  // Loopback clients are served, under a loopback name only.
  EXPECT_EQ(Ask(statusPort, "127.0.0.1", "", "127.0.0.1:" + port).status, 200);
  EXPECT_EQ(Ask(statusPort, "127.0.0.1", "", *own + ":" + port).status, 403);

  WriteIni(relay, statusPort,
           {"状态地址=0.0.0.0", "状态允许地址=" + *own, "状态主机名=Relay.Example.NET"});
  relay.Server().Signal(SIGHUP);
  ASSERT_TRUE(relay.Server().WaitForEntry(
      "重新加载配置: 状态允许地址 0 条 -> 1 条，状态主机名 0 条 -> 1 条"));
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {*own + ":" + port, 200},           {*own, 200},
      {"relay.example.net:" + port, 200}, {"attacker.example:" + port, 403},
      {"localhost:" + port, 403},         {"127.0.0.1:" + port, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(statusPort, *own, *own, c.host).status, c.status) << c.host;
  }

  // Listed no more: hung up on again. The address changed too, which needs a new start: the
  // page still listens where it did.
  WriteIni(relay, statusPort, {"状态地址=127.0.0.1"});
  relay.Server().Signal(SIGHUP);
  ASSERT_TRUE(relay.Server().WaitForEntry(
      "重新加载配置: 状态地址 0.0.0.0 -> 127.0.0.1 (重新启动程序后生效)，状态允许地址 1 条 -> 0 "
      "条，状态主机名 1 条 -> 0 条"));
  EXPECT_TRUE(Ask(statusPort, *own, *own, *own + ":" + port).closed);
  EXPECT_EQ(Ask(statusPort, "127.0.0.1", "", "localhost:" + port).status, 200);
}

// An address that cannot be read leaves the page on loopback, an allowed entry that cannot be
// read allows nobody, each with its warning; the command line's address wins over the INI's,
// now and at a reload.
TEST(StatusPageAccess, WhatCannotBeReadOpensThePageToNobodyMoreAndTheCommandLineWins) {
  const std::optional<std::string> own = NonLoopbackAddress();
  const uint16_t statusPort = FreePort();
  const std::string port = std::to_string(statusPort);
  {
    const std::string allowed = own ? *own + "/33" : "192.0.2.7/33";
    Relay relay({.ini = {"状态端口=" + port, "状态地址=0.0.0.0/0", "状态允许地址=" + allowed}});
    for (const std::string& warning : std::vector<std::string>{
             "跨服广播配置.ini: 状态地址=0.0.0.0/0 无法识别 (应为点分的 IPv4 地址，如 0.0.0.0 或 "
             "10.0.0.5)，状态页只在 127.0.0.1 提供",
             "跨服广播配置.ini: 状态允许地址: 1 个条目无法识别 (应为点分的 IPv4 地址，或 地址/位数 "
             "如 "
             "10.0.0.0/24)，这些条目不放行任何地址: \"" +
                 allowed + "\"",
             "状态页: http://127.0.0.1:" + port + "/"}) {
      EXPECT_TRUE(Said(relay, warning)) << warning;
    }
    EXPECT_EQ(HttpGet(statusPort, "/status").status, 200);
    if (own) {
      Peer elsewhere;
      PeerOptions to;
      to.host = *own;
      EXPECT_EQ(elsewhere.Connect(statusPort, to), ECONNREFUSED) << "on loopback alone";
    }
  }

  Relay relay(
      {.ini = {"状态端口=" + port, "状态地址=0.0.0.0"}, .args = {"--status-address", "127.0.0.2"}});
  EXPECT_TRUE(Said(relay, "状态页: http://127.0.0.2:" + port + "/"));
  Peer first;
  EXPECT_EQ(first.Connect(statusPort), ECONNREFUSED) << "127.0.0.1 is not where it listens";
  EXPECT_EQ(Ask(statusPort, "127.0.0.2", "", "127.0.0.2:" + port).status, 200);
  EXPECT_EQ(Ask(statusPort, "127.0.0.2", "", "localhost:" + port).status, 200);
  EXPECT_EQ(Ask(statusPort, "127.0.0.2", "", "127.0.0.1:" + port).status, 403);
  WriteIni(relay, statusPort, {"状态地址=10.0.0.5"});
  relay.Server().Signal(SIGHUP);
  EXPECT_TRUE(relay.Server().WaitForEntry(
      "重新加载配置: 状态地址 0.0.0.0 -> 10.0.0.5 (重新启动程序后生效)，命令行 --status-address "
      "127.0.0.2 仍然优先"));
}

}  // namespace
