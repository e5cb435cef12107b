// Relays joined through NATS: real nats-server processes on loopback, the built relays with
// their peers, and a bare NATS client that sees and forges what travels on the subjects.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "ClusterKit.h"
#include "platform/CodePage.h"
#include "HttpGet.h"
#include "Nats.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The join

TEST(Cluster, EveryPeerOfEveryRelayGetsEachBroadcastOnceInItsRelaysOwnForm) {
  NatsServer nats;
  NatsTap tap(nats.Port());
  tap.Subscribe("zorvan.broadcast.c1");
  NatsTap otherTap(nats.Port());
  otherTap.Subscribe("zorvan.broadcast.c2");

  // Each relay its own display block, filter and log switch; a name in Chinese travels as
  // the settings file's bytes.
  auto a = Joined(nats, "c1", "A");
  auto b = Joined(nats, "c1", "欧洲一区",
                  {.ini = {"广播消息显示位置=2", "广播消息字号=20", "广播消息行距=3",
                           "广播消息X=-5", "广播消息Y=258"},
                   .filters = {"hi"}});
  auto c = Joined(nats, "c1", "C", {.ini = {"广播消息显示=0", "广播消息显示位置=1"}});
  auto d = Joined(nats, "c2", "D");
  const std::string showB("\x02\x14\x03\xfb\xff\x02\x01", 7);
  const std::string showC("\x01\x0b\x0a\x00\x00\x00\x00", 7);

  std::vector<GameServer> pa = a->Admit(2), pb = b->Admit(2), pc = c->Admit(1), pd = d->Admit(1);

  // The name's unused bytes travel untouched, through the channel too.
  const std::string name = "S1" + std::string(18, '\xEE');
  const std::string fromA =
      std::string("\x14\x00", 2) + "\x02" + name + "\x01" + kPrefix + "hi www and com";
  const std::string fromB = EncodeBroadcast("S2", kPrefix, "from b www");
  const std::string end = EncodeBroadcast("S3", kPrefix, "end");
  // Each relay serves the broadcasts of one origin in the order that origin saw them; across
  // origins, in the order they reach it: each is read everywhere before the next is sent.
  const struct {
    GameServer& from;
    const std::string& inbound;
    std::string origin;
    std::string forA, forB, forC;
  } steps[] = {
      {pa[1], fromA, "A", Relayed(fromA, kDefaultShow, "hi ** and **"),
       Relayed(fromA, showB, "** www and com"), Relayed(fromA, showC, "hi ** and **")},
      {pb[0], fromB, CodePage::FromUtf8("欧洲一区"), Relayed(fromB, kDefaultShow, "from b **"),
       Relayed(fromB, showB, "from b www"), Relayed(fromB, showC, "from b **")},
      {pc[0], end, "C", Relayed(end, kDefaultShow, "end"), Relayed(end, showB, "end"),
       Relayed(end, showC, "end")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(CodePage::ToUtf8(step.origin));
    step.from.link.Send(step.inbound);
    // Published once, as received, naming its relay.
    EXPECT_EQ(tap.NextMessage(), OnTheWire(step.origin, step.inbound));
    for (auto& p : pa) EXPECT_EQ(p.NextPacket(), step.forA);
    for (auto& p : pb) EXPECT_EQ(p.NextPacket(), step.forB);
    EXPECT_EQ(pc[0].NextPacket(), step.forC);
  }
  // Nothing came twice: the sender's own relay did not get its broadcast back either.
  for (auto* p : {&pa[0], &pa[1], &pb[0], &pb[1], &pc[0]}) EXPECT_EQ(p->NextPacket(300ms), "");

  // Another channel hears none of it: its peer's next packet is its own relay's.
  const std::string fromD = EncodeBroadcast("S4", kPrefix, "d only");
  pd[0].link.Send(fromD);
  EXPECT_EQ(pd[0].NextPacket(), Relayed(fromD, kDefaultShow, "d only"));
  EXPECT_EQ(otherTap.NextMessage(), OnTheWire("D", fromD));
  EXPECT_EQ(tap.NextMessage(300ms), std::nullopt);

  // Each relay logs what it serves, a remote broadcast with its relay; C logs none.
  EXPECT_EQ(a->NextEntries(2),
            (std::vector<std::string>{"[广播-S1]hi www and com", "[广播-欧洲一区/S2]from b www"}));
  EXPECT_EQ(b->NextEntries(2),
            (std::vector<std::string>{"[广播-A/S1]hi www and com", "[广播-S2]from b www"}));
  const uint16_t port = pc[0].link.LocalPort();
  pc[0].link.Close();
  EXPECT_EQ(c->NextEntries(1), std::vector<std::string>{LeftLine(port)});
}

TEST(Cluster, ABurstFromOnePeerArrivesWholeAndInOrder) {
  NatsServer nats;
  auto a = Joined(nats, "burst", "A", {.ini = {"广播消息显示=0"}});
  auto b = Joined(nats, "burst", "B", {.ini = {"广播消息显示=0"}});
  GameServer sender = std::move(a->Admit(1)[0]);
  GameServer reader = std::move(b->Admit(1)[0]);

  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // Sizes up to what a peer may send in one piece, so that many span several reads.
    const std::string text = std::to_string(i) + std::string((i * 7919) % 16000, 'x');
    const std::string in = EncodeBroadcast("S", kPrefix, text);
    stream += in;
    expected.push_back(Relayed(in, kDefaultShow, text));
  }
  sender.link.Send(stream, 30s);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reader.NextPacket(), expected[i]);
    EXPECT_EQ(sender.NextPacket(), expected[i]);
  }
}

TEST(Cluster, WhatIsNotAWellFormedBroadcastIsDroppedAndCounted) {
  NatsServer nats;
  auto b = Joined(nats, "g", "B");
  GameServer reader = std::move(b->Admit(1)[0]);
  NatsTap tap(nats.Port());

  const std::string good = EncodeBroadcast("S", kPrefix, "fine");
  const std::string header = good.substr(0, TPacketHeader::Size);
  const struct {
    const char* name;
    std::string payload;
  } garbage[] = {
      {"empty", ""},
      {"plain text", "hello relays"},
      {"another magic", "\x5B" + OnTheWire("T", good).substr(1)},
      {"another version", OnTheWire("T", good).replace(1, 1, "\x02")},
      {"no origin", std::string("\x5A\x01\x00", 3) + good},
      {"origin past 64 bytes", std::string("\x5A\x01\x41", 3) + std::string(65, 'o') + good},
      {"header cut short", OnTheWire("T", header.substr(0, 20))},
      {"body shorter than Length", OnTheWire("T", good.substr(0, good.size() - 1))},
      {"body longer than Length", OnTheWire("T", good + "!")},
      {"not a broadcast", OnTheWire("T", EncodeBroadcast("S", kPrefix, "seven", 7))},
      {"prefix cut short", OnTheWire("T", HeaderOnly(3, IdentBroadcast) + "abc")},
      {"too long for any broadcast", std::string(200000, '\x5A')},
  };
  for (const auto& g : garbage) tap.Publish("zorvan.broadcast.g", g.payload);
  // A well-formed one from a relay that is only a tap: the first thing the peer gets.
  tap.Publish("zorvan.broadcast.g", OnTheWire("T", good));
  EXPECT_EQ(reader.NextPacket(), Relayed(good, kDefaultShow, "fine"));
  EXPECT_TRUE(b->Server().WaitForEntry("[广播-T/S]fine"));
  EXPECT_TRUE(b->Server().WaitForEntry("集群消息格式不符，丢弃 " +
                                       std::to_string(std::size(garbage)) + " 条"));
  EXPECT_EQ(reader.NextPacket(300ms), "");
}

// ---------------------------------------------------------------------------------------------
// Faults

// A broadcast made while the link is down waits for the link, up to the stale bound: one that
// waited longer is dropped and said, never sent late.
TEST(Cluster, ServesLocallyThroughAnOutageAndSendsWhatWaitedWithinTheStaleBound) {
  NatsServer nats;
  auto a = Joined(nats, "o", "A", {}, {"过期丢弃=1"});
  auto c = Joined(nats, "o", "C", {}, {"过期丢弃=60"});
  std::vector<GameServer> pa = a->Admit(2), pc = c->Admit(1);

  nats.Stop();
  for (Relay* r : {a.get(), c.get()}) EXPECT_TRUE(r->Server().WaitForEntry(kLost));
  // Each relay still serves its own peers meanwhile.
  const std::string during = EncodeBroadcast("S", kPrefix, "a during");
  pa[0].link.Send(during);
  for (auto& p : pa) EXPECT_EQ(p.NextPacket(), Relayed(during, kDefaultShow, "a during"));
  const std::string waits = EncodeBroadcast("U", kPrefix, "c during");
  pc[0].link.Send(waits);
  EXPECT_EQ(pc[0].NextPacket(), Relayed(waits, kDefaultShow, "c during"));
  // A's bound passes before the link is back.
  EXPECT_TRUE(a->Server().WaitForEntry("集群连接中断，广播超过 1 秒未能发出，不再发出", 5s));

  // Seconds of outage have stretched the relays' waits between attempts: this listener is
  // on the subject before they are back.
  nats.Start();
  NatsTap tap(nats.Port());
  tap.Subscribe("zorvan.broadcast.o");
  for (Relay* r : {a.get(), c.get()}) {
    EXPECT_TRUE(r->Server().WaitForEntry(Returned(nats), 20s));
  }
  // What C's peer sent meanwhile comes, once; what A's did does not.
  EXPECT_EQ(tap.NextMessage(), OnTheWire("C", waits));
  const std::string after = EncodeBroadcast("S", kPrefix, "after");
  pa[1].link.Send(after);
  for (auto& p : pa) EXPECT_EQ(p.NextPacket(), Relayed(after, kDefaultShow, "after"));
  EXPECT_EQ(tap.NextMessage(), OnTheWire("A", after));
  EXPECT_EQ(tap.NextMessage(300ms), std::nullopt);

  // One line for the loss and one for the return, however long the outage.
  for (Relay* r : {a.get(), c.get()}) {
    const auto entries = r->Server().Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), kLost), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), Returned(nats)), 1);
  }
}

TEST(Cluster, AServerThatHangsHoldsUpNoLocalBroadcastAndWhatItCannotTakeIsCounted) {
  NatsServer nats;
  auto a = Joined(nats, "hang", "A", {.ini = {"广播消息显示=0"}});
  std::vector<GameServer> peers = a->Admit(2);
  // Stopped, not gone: the connection stays open and fills up, and the link's own queue
  // behind it.
  nats.Signal(SIGSTOP);
  const std::string text(16000, 'h');
  const std::string big = EncodeBroadcast("S", kPrefix, text);
  const std::string relayed = Relayed(big, kDefaultShow, text);
  for (int i = 0; i < 2500; ++i) {
    peers[0].link.Send(big);
    for (auto& p : peers) ASSERT_EQ(p.NextPacket(), relayed) << i;
  }
  EXPECT_TRUE(a->WaitForEntryStarting("集群发送过多，来不及发出，丢弃 "));
  nats.Signal(SIGCONT);
}

TEST(Cluster, AServerAwayAtStartIsJoinedWhenItComes) {
  NatsServer nats;
  nats.Stop();
  Relay a(OnChannel(nats.Url(), "late", "A"));
  ASSERT_TRUE(a.Server().WaitForEntry(kUnreachable));
  GameServer peer = std::move(a.Admit(1)[0]);
  const std::string alone = EncodeBroadcast("S", kPrefix, "alone");
  peer.link.Send(alone);
  EXPECT_EQ(peer.NextPacket(), Relayed(alone, kDefaultShow, "alone"));

  nats.Start();
  EXPECT_TRUE(a.Server().WaitForEntry(Connected(nats), 20s));
  auto b = Joined(nats, "late", "B");
  GameServer reader = std::move(b->Admit(1)[0]);
  const std::string joined = EncodeBroadcast("S", kPrefix, "joined");
  peer.link.Send(joined);
  EXPECT_EQ(reader.NextPacket(), Relayed(joined, kDefaultShow, "joined"));
}

TEST(Cluster, SettingsThatCannotBeUsedAreOneLineAndTheRelayServesLocally) {
  const struct {
    const char* name;
    std::vector<std::string> section;
    std::string line;  // the start of the line that says why
  } cases[] = {
      {"a port that is no number",
       {"地址=nats://keeper:hunter2@127.0.0.1:port"},
       "集群地址无效，仅服务本机: "},
      {"a channel reaching into others",
       {"地址=nats://127.0.0.1:4222", "频道=a.>"},
       "集群设置无效，仅服务本机: 频道只能含字母、数字、_ 和 -: a.>"},
      {"a name past 64 bytes",
       {"地址=nats://127.0.0.1:4222", "名称=" + std::string(65, 'n')},
       "集群设置无效，仅服务本机: 名称须为 1 到 64 个字节"},
      {"no server among the commas", {"地址=, ,"}, "集群设置无效，仅服务本机: 地址中没有服务器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.ini.push_back("[集群]");
    settings.ini.insert(settings.ini.end(), c.section.begin(), c.section.end());
    Relay relay(settings);
    bool found = false;
    // After the start's own lines.
    for (int i = 0; i < 8 && !found; ++i) {
      const auto line = relay.NextEntries(1, 5s);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0].find("hunter2"), std::string::npos) << "credentials in the log";
      found = line[0].rfind(c.line, 0) == 0;
    }
    EXPECT_TRUE(found);
    GameServer peer = std::move(relay.Admit(1)[0]);
    const std::string local = EncodeBroadcast("S", kPrefix, "local");
    peer.link.Send(local);
    EXPECT_EQ(peer.NextPacket(), Relayed(local, kDefaultShow, "local"));
  }
}

TEST(Cluster, APasswordHoldingACommaJoinsAndNeverShows) {
  NatsServer nats;  // it asks for no password, and takes any
  const std::string where = "127.0.0.1:" + std::to_string(nats.Port());
  Relay a(OnChannel("nats://zuser:S3cr,et@" + where, "pw", "A"));
  EXPECT_TRUE(a.Server().WaitForEntry("集群: 连接 nats://***@" + where + "，频道 pw，名称 A"));
  EXPECT_TRUE(a.Server().WaitForEntry("集群已连接: nats://***@" + where, 10s));
  for (const auto& line : a.Server().Lines()) {
    EXPECT_EQ(line.find("S3cr"), std::string::npos) << line;
  }
}

// ---------------------------------------------------------------------------------------------
// A NATS cluster

TEST(Cluster, RelaysOnTwoRoutedServersAreJoined) {
  NatsServer first(true);
  NatsServer second(true, {first.RoutePort()});
  auto a = Joined(first, "r", "A");
  auto b = Joined(second, "r", "B", {.filters = {"zz"}});
  GameServer pa = std::move(a->Admit(1)[0]);
  GameServer pb = std::move(b->Admit(1)[0]);
  AwaitCrossing(pa, pb);
  AwaitCrossing(pb, pa);

  const std::string there = EncodeBroadcast("S", kPrefix, "there zz");
  pa.link.Send(there);
  EXPECT_EQ(pa.NextPacket(), Relayed(there, kDefaultShow, "there zz"));
  EXPECT_EQ(pb.NextPacket(), Relayed(there, kDefaultShow, "there **"));
  const std::string back = EncodeBroadcast("T", kPrefix, "back");
  pb.link.Send(back);
  EXPECT_EQ(pb.NextPacket(), Relayed(back, kDefaultShow, "back"));
  EXPECT_EQ(pa.NextPacket(), Relayed(back, kDefaultShow, "back"));

  // The link closes after the listener, and the stop's lines are what they always were.
  ASSERT_TRUE(a->Server().WaitForEntry("[广播-B/T]back"));
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(a->NextEntries(4),
            (std::vector<std::string>{"正在停止服务...", LeftLine(pa.link.LocalPort()),
                                      "停止服务完成..."}));
}

// ---------------------------------------------------------------------------------------------
// SIGHUP

TEST(Cluster, SighupMovesARelayToAnotherChannelWhileItsGameServersStayConnected) {
  NatsServer nats;
  const uint16_t statusPort = FreePort();
  auto a = Joined(nats, "c1", "A", {.args = {"--status-port", std::to_string(statusPort)}});
  auto b = Joined(nats, "c1", "B");
  auto c = Joined(nats, "c2", "C");
  GameServer pa = std::move(a->Admit(1)[0]);
  GameServer pb = std::move(b->Admit(1)[0]);
  GameServer pc = std::move(c->Admit(1)[0]);
  AwaitCrossing(pa, pb);

  // Nothing changed: the link is left as it is.
  a->Server().Signal(SIGHUP);
  ASSERT_TRUE(a->Server().WaitForEntry("重新加载配置: 没有变化"));

  a->Folder().Write("跨服广播配置.ini",
                    GbkLines({"[配置]", "端口=" + std::to_string(a->Port()),
                              "状态端口=" + std::to_string(statusPort + 1), "[集群]",
                              "地址=" + nats.Url(), "频道=c2", "名称=A"}));
  a->Server().Signal(SIGHUP);
  EXPECT_TRUE(
      a->Server().WaitForEntry("重新加载配置: 状态端口 0 -> " + std::to_string(statusPort + 1) +
                               " (重新启动程序后生效)，命令行 --status-port " +
                               std::to_string(statusPort) + " 仍然优先，集群: 频道 c1 -> c2"));
  EXPECT_TRUE(a->Server().WaitForEntry("集群: 连接 " + nats.Url() + "，频道 c2，名称 A"));
  EXPECT_TRUE(a->Server().WaitForEntry(Connected(nats), 10s));
  AwaitCrossing(pa, pc);
  AwaitCrossing(pc, pa);

  // On c2 now, and on c2 alone: B's game server hears A no more.
  const std::string moved = EncodeBroadcast("S", kPrefix, "moved");
  pa.link.Send(moved);
  EXPECT_EQ(pa.NextPacket(), Relayed(moved, kDefaultShow, "moved"));
  EXPECT_EQ(pc.NextPacket(), Relayed(moved, kDefaultShow, "moved"));
  EXPECT_EQ(pb.NextPacket(500ms), "");

  // One link at a time, and the game server never left.
  int links = 0;
  for (const std::string& e : a->Server().Entries()) {
    links += e.rfind("集群: 连接 ", 0) == 0 ? 1 : 0;
    EXPECT_NE(e, LeftLine(pa.link.LocalPort()));
  }
  EXPECT_EQ(links, 2);
}

// ---------------------------------------------------------------------------------------------
// The channel in view

namespace {

// The JSON object of /status's cluster.relays that names the relay.
std::string RelayEntry(const std::string& status, const std::string& name) {
  const size_t at = status.find("\"name\":\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t begin = status.rfind('{', at);
  return status.substr(begin, status.find('}', at) - begin + 1);
}

bool WaitForStatus(uint16_t port, const std::function<bool(const std::string&)>& ok,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok(HttpGet(port, "/status").body)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace

TEST(Cluster, EveryRelaysPageShowsTheWholeChannelARelayThatLeavesIsGoneAndOneLostIsUnheard) {
  NatsServer nats;
  const std::string odd = "欧洲<b>\"二区";  // anyone's to make up: shown escaped
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<uint16_t> pages;
  for (const std::string name : {"A", odd.c_str(), "C"}) {
    pages.push_back(FreePort());
    Settings s = OnChannel(nats.Url(), "p", name);
    s.ini.push_back("在线通告间隔=1");
    s.args = {"--status-port", std::to_string(pages.back())};
    relays.push_back(std::make_unique<Relay>(s));
    ASSERT_TRUE(relays.back()->Server().WaitForEntry(Connected(nats), 10s));
  }
  Relay& a = *relays[0];
  std::vector<GameServer> pa = a.Admit(1);
  std::vector<GameServer> pb = relays[1]->Admit(2);
  AwaitCrossing(pb[0], pa[0]);

  // Each page shows every relay, heard, with its game servers.
  for (const uint16_t page : pages) {
    EXPECT_TRUE(WaitForStatus(
        page,
        [&](const std::string& st) {
          const std::string b = RelayEntry(st, "欧洲<b>\\\"二区");
          return RelayEntry(st, "A").find("\"heard\":true") != std::string::npos &&
                 b.find("\"heard\":true") != std::string::npos &&
                 b.find("\"peers\":2") != std::string::npos &&
                 RelayEntry(st, "C").find("\"heard\":true") != std::string::npos;
        },
        5s))
        << HttpGet(page, "/status").body;
  }
  const std::string page = HttpGet(pages[0], "/").body;
  EXPECT_NE(page.find("欧洲&lt;b&gt;&quot;二区"), std::string::npos);
  EXPECT_EQ(page.find("<b>\""), std::string::npos);

  // C stops and says so: gone from every page within seconds. The second relay is lost
  // without a word: unheard after three periods, and still listed.
  EXPECT_EQ(relays[2]->Stop(), 0);
  EXPECT_TRUE(WaitForStatus(
      pages[0], [](const std::string& st) { return RelayEntry(st, "C").empty(); }, 3s))
      << HttpGet(pages[0], "/status").body;
  EXPECT_TRUE(a.Server().WaitForEntry("集群: 中继 C 已离开频道"));
  relays[1]->Kill();
  EXPECT_TRUE(WaitForStatus(
      pages[0],
      [](const std::string& st) {
        return RelayEntry(st, "欧洲<b>\\\"二区").find("\"heard\":false") != std::string::npos;
      },
      8s));

  const std::string m = HttpGet(pages[0], "/metrics").body;
  for (const std::string line :
       {"zorvan_cluster_enabled 1", "zorvan_cluster_connected 1",
        "zorvan_cluster_relays{state=\"heard\"} 1", "zorvan_cluster_relays{state=\"unheard\"} 1",
        "zorvan_cluster_relays_departed_total 1", "zorvan_cluster_relays_forgotten_total 0",
        "zorvan_cluster_dropped_total{cause=\"malformed\"} 0",
        "zorvan_cluster_origin_received_total{origin=\"欧洲<b>\\\"二区\"} "}) {
    EXPECT_NE(m.find("\n" + line), std::string::npos) << line << "\n" << m;
  }

  // A relay without a link is alone on its page.
  const uint16_t alonePage = FreePort();
  Relay alone({.args = {"--status-port", std::to_string(alonePage)}});
  const std::string st = HttpGet(alonePage, "/status").body;
  EXPECT_NE(st.find("\"enabled\":false"), std::string::npos) << st;
  EXPECT_NE(st.find("\"self\":true"), std::string::npos) << st;
  EXPECT_NE(HttpGet(alonePage, "/").body.find("未加入集群: 本机单独服务"), std::string::npos);
  const std::string aloneMetrics = HttpGet(alonePage, "/metrics").body;
  EXPECT_NE(aloneMetrics.find("\nzorvan_cluster_enabled 0\n"), std::string::npos) << aloneMetrics;
}

// A relay's NATS user needs to publish and subscribe on zorvan.> and nothing more (as
// docs/monitoring.md gives it): with only that, broadcasts cross both ways and each relay hears
// the other's presence.
TEST(Cluster, AUserAllowedTheZorvanSubjectsAloneIsAllARelayNeeds) {
  TempDir dir;
  dir.Write("nats.conf", R"(authorization {
  users: [
    { user: zrelay, password: "s3cret",
      permissions: { publish: "zorvan.>", subscribe: "zorvan.>" } }
  ]
}
)");
  NatsServer nats(false, {}, {"-c", dir.File("nats.conf")});
  const std::string where = "127.0.0.1:" + std::to_string(nats.Port());
  const uint16_t page = FreePort();
  const auto settings = [&](const std::string& name, std::vector<std::string> args) {
    Settings s = OnChannel("nats://zrelay:s3cret@" + where, "c1", name, {.args = std::move(args)});
    s.ini.push_back("在线通告间隔=1");
    return s;
  };
  Relay a(settings("A", {"--status-port", std::to_string(page)}));
  Relay b(settings("B", {}));
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->Server().WaitForEntry("集群已连接: nats://***@" + where, 10s))
        << r->Server().Stderr();
  }
  GameServer pa = std::move(a.Admit(1)[0]);
  GameServer pb = std::move(b.Admit(1)[0]);
  AwaitCrossing(pa, pb);
  AwaitCrossing(pb, pa);
  EXPECT_TRUE(WaitForStatus(
      page,
      [](const std::string& st) {
        return RelayEntry(st, "B").find("\"heard\":true") != std::string::npos;
      },
      10s));
}
