// The relay as game servers and operators meet it: the built server alone in a folder with its
// settings files, real TCP peers on loopback, its log read from standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "Peer.h"
#include "Ports.h"
#include "Relay.h"
#include "engine/RelayEngine.h"
#include "platform/CodePage.h"

namespace {

using namespace std::chrono_literals;

// How many bytes the kernel holds on loopback for a peer with this receive buffer that does
// not read, when written in pieces of a thousand bytes: the relay's own backlog starts beyond
// this.
size_t KernelHolds(int receiveBuffer) {
  LoopbackListener listener;
  Peer reader(listener.Port(), SmallWindow(receiveBuffer));
  const int writer = listener.Accept(Peer::kPatience, SOCK_NONBLOCK | SOCK_CLOEXEC);
  listener.Close();
  if (writer < 0) throw std::runtime_error("no connection for measuring");
  const int on = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string piece(1000, 'x');
  size_t total = 0;
  // The send buffer grows while it fills: only a run of refusals marks the end.
  for (int refused = 0; refused < 20;) {
    const ssize_t n = ::send(writer, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<size_t>(n);
      refused = 0;
    } else {
      ++refused;
      pollfd p{writer, POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
  }
  ::close(writer);
  return total;
}

// ---------------------------------------------------------------------------------------------
// Admission

TEST(Admission, WhitelistAdmitsExactAddressesAndRefusesOthersWithOneLine) {
  Relay relay({.whitelist = {"127.0.0.1", "127.0.0.3"}});
  struct Case {
    const char* from;
    bool admitted;
  };
  // 127.0.0.10 begins like a listed address and must still be refused.
  const Case cases[] = {{"127.0.0.2", false}, {"127.0.0.10", false}, {"127.0.0.3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    GameServer peer = relay.Connect(c.from);
    const uint16_t port = peer.link.LocalPort();
    if (c.admitted) {
      EXPECT_EQ(relay.NextEntries(1),
                std::vector<std::string>{std::string("(") + c.from + ")连接成功..."});
      peer.link.Close();
      EXPECT_EQ(relay.NextEntries(1),
                std::vector<std::string>{std::string("(") + c.from + ":" + std::to_string(port) +
                                         ")断开连接..."});
    } else {
      std::string got;
      EXPECT_TRUE(peer.link.WaitForClose(Peer::kPatience, &got)) << "the relay hangs up";
      EXPECT_EQ(got, "");
      EXPECT_EQ(relay.NextEntries(1),
                std::vector<std::string>{"非法服务器连接: " + std::string(c.from)});
    }
  }
  // A peer that comes and goes after the refusals: its two lines follow directly, so no
  // refused peer left a disconnect line.
  GameServer last = relay.Connect();
  const uint16_t port = last.link.LocalPort();
  last.link.Close();
  EXPECT_EQ(relay.NextEntries(2), (std::vector<std::string>{kJoined, LeftLine(port)}));
}

// A peer refused hundreds of times a second: a few lines and then counts, so that the rest of
// the log stays readable, and the relay serves on meanwhile.
TEST(Admission, AStormOfRefusalsIsAFewLinesAndACountAndServingGoesOn) {
  Relay relay;
  constexpr size_t kStorm = 300;
  const std::string refused = "非法服务器连接: 127.0.0.2";
  std::optional<GameServer> welcome;
  for (size_t i = 0; i < kStorm; ++i) {
    // The relay hangs up first, so that no port of this side is left waiting behind it.
    GameServer stranger = relay.Connect("127.0.0.2");
    ASSERT_TRUE(stranger.link.WaitForClose());
    if (i == kStorm / 2) welcome.emplace(relay.Connect());
  }
  size_t written = 0, counted = 0;
  bool joined = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((written + counted < kStorm || !joined) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : relay.NextEntries(1)) {
      if (e == refused) {
        ++written;
      } else if (e.rfind(refused + " (另有 ", 0) == 0 && e.ends_with(" 次)")) {
        counted += std::stoul(e.substr(refused.size() + std::string(" (另有 ").size()));
      } else {
        EXPECT_EQ(e, kJoined);
        joined = true;
      }
    }
  }
  EXPECT_EQ(written, 5u) << "the first lines, as they always were";
  EXPECT_EQ(written + counted, kStorm);
  ASSERT_TRUE(joined);
  const std::string hello = EncodeBroadcast("W", kPrefix, "served");
  welcome->link.Send(hello);
  EXPECT_EQ(welcome->NextPacket(), Relayed(hello, kDefaultShow, "served"));
}

TEST(Admission, EveryWayOfLeavingGivesOneDisconnectLineWithThePort) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(3);
  std::vector<std::string> expected;
  for (auto& p : peers) expected.push_back(LeftLine(p.link.LocalPort()));

  peers[0].link.Close();
  peers[1].link.Reset();
  peers[2].link.ShutdownWrite();
  // The half-closed peer is closed by the relay in turn.
  EXPECT_TRUE(peers[2].link.WaitForClose());

  auto entries = relay.NextEntries(3);
  std::sort(entries.begin(), entries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
  // Nothing more: the next line is the next peer's.
  GameServer next = relay.Connect();
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});
}

TEST(Admission, PeerPastTheHundredthIsKickedAndAFreedSlotIsTakenAgain) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(100);

  GameServer extra = relay.Connect();
  EXPECT_TRUE(extra.link.WaitForClose());
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"Kick: 127.0.0.1"});

  const uint16_t port = peers[3].link.LocalPort();
  peers[3].link.Close();
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{LeftLine(port)})
      << "nothing for the kick";

  GameServer late = relay.Connect();
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});
  const std::string hello = EncodeBroadcast("L", kPrefix, "late");
  late.link.Send(hello);
  const std::string relayed = Relayed(hello, kDefaultShow, "late");
  EXPECT_EQ(late.NextPacket(), relayed);
  EXPECT_EQ(peers[0].NextPacket(), relayed);
  EXPECT_EQ(peers[99].NextPacket(), relayed);
}

// ---------------------------------------------------------------------------------------------
// Broadcasts

struct DisplayCase {
  const char* name;
  std::vector<std::string> ini;
  std::string show;  // the display block expected
  bool logged;
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name;
}

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, BroadcastReachesEveryPeerWithTheExactBytes) {
  const DisplayCase& c = GetParam();
  Relay relay({.ini = c.ini});
  std::vector<GameServer> peers = relay.Admit(3);

  // The name's unused bytes are not ours to clean: they go back as they came.
  const std::string name = "S1" + std::string(18, '\xEE');
  const std::string inbound =
      std::string("\x14\x00", 2) + "\x02" + name + "\x01" + kPrefix + "hi www and com";
  const std::string outbound =
      std::string("\x19\x00", 2) + "\x02" + name + "\x01" + c.show + kPrefix + "hi ** and **";
  ASSERT_EQ(inbound.size(), 44u);
  ASSERT_EQ(outbound.size(), 49u);
  peers[1].link.Send(inbound);
  for (auto& p : peers) EXPECT_EQ(p.NextPacket(), outbound);

  // The broadcast line, if any, is logged before the broadcast goes out, so it comes before
  // the line of a peer that leaves afterwards.
  const uint16_t port = peers[0].link.LocalPort();
  peers[0].link.Close();
  std::vector<std::string> expected;
  if (c.logged) expected.push_back("[广播-S1]hi www and com");
  expected.push_back(LeftLine(port));
  EXPECT_EQ(relay.NextEntries(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Display,
    ::testing::Values(DisplayCase{"Defaults", {}, kDefaultShow, true},
                      // Broadcast lines off; values are narrowed to their field as they
                      // are read: 300 becomes 44.
                      DisplayCase{"FromSettings",
                                  {"广播消息显示=0", "广播消息显示位置=2", "广播消息字号=300",
                                   "广播消息行距=7", "广播消息X=-5", "广播消息Y=258"},
                                  std::string("\x02\x2c\x07\xfb\xff\x02\x01", 7),
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Broadcast, CommandLinePeerSendsAndWatches) {
  Relay relay;
  const std::string client = std::string("'") + BinDir() + "zorvan-broadcast-client'";
  const std::string where = " 127.0.0.1 " + std::to_string(relay.Port());
  FILE* watch = ::popen((client + " watch" + where + " --count 1 --timeout 5").c_str(), "r");
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});

  FILE* send = ::popen(
      (client + " send" + where + " '服务器1' '你好 www' --prefix 010203040506").c_str(), "r");
  ASSERT_NE(send, nullptr);
  auto readAll = [](FILE* f) {
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    const int status = ::pclose(f);
    return std::make_pair(out, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  };
  const std::string line =
      "name=服务器1 pos=0 font=11 line=10 x=0 y=0 prefix=010203040506 text=你好 **\n";
  EXPECT_EQ(readAll(send), std::make_pair(line, 0)) << "the sender gets its own broadcast";
  EXPECT_EQ(readAll(watch), std::make_pair(line, 0));
  const auto entries = relay.NextEntries(3);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], kJoined);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[广播-服务器1]你好 www"), entries.end());
}

// ---------------------------------------------------------------------------------------------
// Reassembly

TEST(Reassembly, PacketsCutAndJoinedAnyWayAreRelayedWholeAndInOrder) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(2);
  GameServer& sender = peers[0];

  const std::string one = EncodeBroadcast("S1", kPrefix, "one www");
  const std::string empty = EncodeBroadcast("S1", kPrefix, "");
  const std::string last = EncodeBroadcast("S1", kPrefix, "last com");
  // Other kinds of packet take their bytes off the stream and go no further.
  const std::string stream =
      one + EncodeBroadcast("S1", kPrefix, "not a broadcast", 7) + empty + HeaderOnly(0, 7) + last;
  const std::vector<std::string> expected = {Relayed(one, kDefaultShow, "one **"),
                                             Relayed(empty, kDefaultShow, ""),
                                             Relayed(last, kDefaultShow, "last **")};
  const struct {
    const char* name;
    std::vector<size_t> pieces;
  } cases[] = {
      {"all in one write", {stream.size()}},
      {"byte by byte", {1}},
      {"odd chunks", {7}},
      {"headers cut short and joined to the next", {23, 2, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender.SendInPieces(stream, c.pieces);
    for (auto& p : peers) {
      for (const auto& e : expected) EXPECT_EQ(p.NextPacket(), e);
    }
  }
}

TEST(Reassembly, OverflowedPeerIsIgnoredButStaysConnectedAndStillReceives) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(2);
  GameServer& flooder = peers[0];
  GameServer& other = peers[1];
  const std::vector<GameServer*> both = {&flooder, &other};
  // Whatever the flooder sent so far has been handled, and nothing of it came out.
  auto nothingRelayed = [&] {
    for (int i = 0; i < 2; ++i) {
      for (const auto& got : Sync(other, both)) EXPECT_EQ(got.size(), 0u);
    }
  };

  const std::string before = EncodeBroadcast("F", kPrefix, "before");
  flooder.link.Send(before);
  for (auto* p : both) EXPECT_EQ(p->NextPacket(), Relayed(before, kDefaultShow, "before"));

  // More than the relay buffers of one unfinished packet, taken in before anything else comes:
  // the next read overflows.
  const std::string body(MaxBodyLength, 'x');
  flooder.link.Send(HeaderOnly(MaxBodyLength, IdentBroadcast) + body.substr(0, 25000));
  nothingRelayed();
  // What would complete the packet, then sound broadcasts: none counts any more.
  flooder.link.Send(body.substr(25000) + EncodeBroadcast("F", kPrefix, "after"));
  nothingRelayed();
  flooder.link.Send(EncodeBroadcast("F", kPrefix, "again"));
  nothingRelayed();

  // Still connected: it still gets the others' broadcasts, and it leaves only when it goes.
  const std::string news = EncodeBroadcast("O", kPrefix, "news");
  other.link.Send(news);
  EXPECT_EQ(flooder.NextPacket(), Relayed(news, kDefaultShow, "news"));
  const uint16_t port = flooder.link.LocalPort();
  flooder.link.Close();
  EXPECT_TRUE(relay.Server().WaitForEntry(LeftLine(port)));
  // Muted with one line that names it, however much more it sent.
  const std::string muted =
      "(127.0.0.1:" + std::to_string(port) + ")接收数据超出上限，此后的数据不再处理...";
  const auto entries = relay.Server().Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), muted), 1);
  for (const auto& entry : entries) {
    if (entry.find("断开连接") != std::string::npos) {
      EXPECT_EQ(entry, LeftLine(port));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Slow readers

// Each "a" becomes four bytes ("a" -> "**", then each "*" -> "**"), so that broadcasts near the
// largest Length come out of inbound packets small enough to be taken in whatever reads the
// relay makes of them.
const Settings kGrowing = {.ini = {"广播消息显示=0"}, .filters = {"a", "*"}};
constexpr size_t kGrowth = 4;

// The n-th broadcast of a series: sizes vary, the largest coming out at the largest Length.
std::pair<std::string, std::string> Numbered(size_t n) {
  static const size_t sizes[] = {16379, 1, 16379, 3000, 16379, 11111};
  const size_t as = sizes[n % std::size(sizes)];
  char tag[8];
  std::snprintf(tag, sizeof tag, "#%05zu", n % 100000);
  const std::string in = EncodeBroadcast("S", kPrefix, std::string(as, 'a') + tag);
  return {in, Relayed(in, kDefaultShow, std::string(as * kGrowth, '*') + tag)};
}

TEST(SlowReader, ResumesAndGetsEveryLargeBroadcastWholeWithoutAnotherBroadcast) {
  constexpr int kSmallWindow = 4096;
  // Enough that a good part waits in the relay itself, well short of its bound.
  const size_t total = KernelHolds(kSmallWindow) + 2 * 1024 * 1024;
  Relay relay(kGrowing);
  std::vector<GameServer> peers = relay.Admit(2);
  GameServer slow(Peer(relay.Port(), SmallWindow(kSmallWindow)));
  ASSERT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});
  ASSERT_EQ(Numbered(0).second.size(), TPacketHeader::Size + MaxBodyLength);

  std::string expected;
  for (size_t n = 0; expected.size() < total; ++n) {
    const auto [in, out] = Numbered(n);
    peers[0].link.Send(in);
    for (auto& p : peers) ASSERT_TRUE(p.NextPacket() == out) << "broadcast " << n;
    expected += out;
  }
  // Nothing more is sent: what waits must go out as the reader makes room.
  const std::string got = slow.link.Receive(expected.size(), 10s);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the stream differs";
}

TEST(SlowReader, PeerThatNeverReadsIsClosedAtTheBoundWhileOthersKeepReceiving) {
  constexpr int kSmallWindow = 4096;
  const size_t enough = KernelHolds(kSmallWindow) + MaxSendBacklogBytes + 1024 * 1024;
  Relay relay(kGrowing);
  std::vector<GameServer> peers = relay.Admit(2);
  GameServer stuck(Peer(relay.Port(), SmallWindow(kSmallWindow)));
  ASSERT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});
  const std::string closed = LeftLine(stuck.link.LocalPort());

  size_t sent = 0;
  size_t n = 0;
  auto broadcast = [&] {
    const auto [in, out] = Numbered(n++);
    peers[0].link.Send(in);
    for (auto& p : peers) ASSERT_TRUE(p.NextPacket() == out) << "broadcast " << n;
    sent += out.size();
  };
  // The line comes within half a second of the close; keep the others busy meanwhile.
  std::vector<std::string> line;
  while (line.empty() && sent < 2 * enough) {
    ASSERT_NO_FATAL_FAILURE(broadcast());
    if (sent >= enough && n % 10 == 0) line = relay.NextEntries(1, 100ms);
  }
  if (line.empty()) line = relay.NextEntries(1, 2s);
  ASSERT_EQ(line, std::vector<std::string>{closed}) << "after " << sent << " bytes";
  EXPECT_GE(sent, MaxSendBacklogBytes) << "closed before its backlog could reach the bound";
  ASSERT_NO_FATAL_FAILURE(broadcast());
  EXPECT_TRUE(stuck.link.WaitForClose(10s)) << "the relay has hung up on it";
  for (auto& p : peers) p.link.Close();
  const auto entries = relay.NextEntries(2);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), closed), 0) << "one line only";
}

// ---------------------------------------------------------------------------------------------
// Stop

TEST(Stop, SigtermClosesEveryPeerWithOneLineEachAndEndsWithStatusZero) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(3);
  EXPECT_EQ(relay.Stop(), 0);
  for (auto& p : peers) EXPECT_TRUE(p.link.WaitForClose());
  // Peers take the slots in the order they came, and the stop goes through the slots in order.
  std::vector<std::string> expected = {"正在停止服务..."};
  for (auto& p : peers) expected.push_back(LeftLine(p.link.LocalPort()));
  expected.push_back("停止服务完成...");
  EXPECT_EQ(relay.NextEntries(10), expected);
}

}  // namespace
