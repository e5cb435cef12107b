// The relay against an unlucky or hostile network, as game servers meet it from outside: peers
// that leave the moment they have spoken, descriptors handed on at once, a flood of log lines,
// a standard output nobody reads, control characters in names and texts, peers that never read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "Relay.h"
#include "engine/RelayEngine.h"
#include "platform/CodePage.h"

namespace {

using namespace std::chrono_literals;

// Reads the relay's stream until a packet with this exact text comes; the packets before it.
bool AwaitText(GameServer& peer, const std::string& relayed) {
  for (;;) {
    const std::string packet = peer.NextPacket();
    if (packet.empty()) return false;
    if (packet == relayed) return true;
  }
}

// Keeps `inFlight` broadcasts of `size` bytes from `peer` in flight until told to stop: one more
// for each of its own that comes back. Whatever else comes is read and dropped.
void KeepInFlight(GameServer& peer, const std::string& name, size_t size,
                  const std::atomic<bool>& go, int inFlight = 4) {
  const std::string packet = EncodeBroadcast(name, kPrefix, std::string(size, 'z'));
  try {
    for (int i = 0; i < inFlight; ++i) peer.link.Send(packet);
    while (go) {
      const std::string got = peer.NextPacket(100ms);
      if (got.empty()) continue;
      if (TPacketHeader::Decode(got.data()).NameText() == name) peer.link.Send(packet);
    }
  } catch (const std::runtime_error&) {
    // The relay has hung up: a stop while the load was on. The test tells what it expects.
  }
}

TEST(Robustness, ABroadcastSentJustBeforeLeavingIsRelayedAndLoggedBeforeTheDisconnect) {
  Relay relay;
  std::vector<GameServer> readers = relay.Admit(1);
  enum Leave { kClose, kHalfClose, kReset };
  std::vector<std::pair<std::string, uint16_t>> sent;  // text, sender's port
  for (const Leave leave : {kClose, kHalfClose, kReset}) {
    for (int round = 0; round < 30; ++round) {
      GameServer sender = relay.Connect();
      const std::string text = "leaving " + std::to_string(sent.size());
      const std::string packet = EncodeBroadcast("S", kPrefix, text);
      sent.emplace_back(text, sender.link.LocalPort());
      sender.link.Send(packet);
      if (leave == kClose) sender.link.Close();
      if (leave == kHalfClose) sender.link.ShutdownWrite();
      // The reader gets it; a reset counts only once the relay has the bytes, which it has
      // once they come back.
      ASSERT_TRUE(AwaitText(readers[0], Relayed(packet, kDefaultShow, text))) << text;
      if (leave == kReset) sender.link.Reset();
    }
  }
  // Each sender's three lines, its broadcast before its disconnect line; and whatever else
  // the relay had to say, however the leaving and the sends to the leaving met, is no fault.
  std::vector<std::string> entries = relay.NextEntries(3 * sent.size());
  ASSERT_EQ(entries.size(), 3 * sent.size());
  for (auto more = relay.NextEntries(1, 500ms); !more.empty(); more = relay.NextEntries(1, 500ms)) {
    entries.push_back(more.front());
  }
  for (const std::string& e : entries) EXPECT_EQ(e.find("[Exception]"), std::string::npos) << e;
  // A sender that left with a reset leaves no port behind it: a later one may be given the
  // same, and its disconnect line then comes after the earlier one's.
  for (size_t k = 0; k < sent.size(); ++k) {
    const auto& [text, port] = sent[k];
    const auto said = std::find(entries.begin(), entries.end(), "[广播-S]" + text);
    ASSERT_NE(said, entries.end()) << text;
    const auto before = std::count_if(sent.begin(), sent.begin() + static_cast<long>(k),
                                      [&](const auto& s) { return s.second == port; });
    EXPECT_EQ(std::count(entries.begin(), said, LeftLine(port)), before) << text;
    EXPECT_NE(std::find(said, entries.end(), LeftLine(port)), entries.end()) << text;
  }
}

// Game servers that post a notice and exit at once, back to back, half of them with a reset
// (closing with unread input does that too): the relay may accept one after it has gone and
// meet the close in a send to it first. Every notice is relayed, and logged before the
// sender's disconnect line.
TEST(Robustness, ABurstOfPeersThatSendAndLeaveAtOnceIsRelayedWhole) {
  Relay relay;
  std::vector<GameServer> readers = relay.Admit(1);
  constexpr int kPeers = 200;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kPeers; ++i) {
    GameServer sender = relay.Connect();
    ports.push_back(sender.link.LocalPort());
    sender.link.Send(EncodeBroadcast("S", kPrefix, "going down " + std::to_string(i)));
    if (i % 2 == 0) {
      sender.link.Close();
    } else {
      sender.link.Reset();
    }
  }
  std::set<std::string> texts;
  while (static_cast<int>(texts.size()) < kPeers) {
    const std::string packet = readers[0].NextPacket();
    if (packet.empty()) break;
    texts.insert(packet.substr(TPacketHeader::Size + OutboundTextOffset));
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kPeers)) << "notices relayed";

  // Each sender: admitted, its notice, its disconnect line.
  const std::vector<std::string> entries = relay.NextEntries(3 * kPeers);
  ASSERT_EQ(entries.size(), static_cast<size_t>(3 * kPeers));
  for (int i = 0; i < kPeers; ++i) {
    const auto said =
        std::find(entries.begin(), entries.end(), "[广播-S]going down " + std::to_string(i));
    const auto left =
        std::find(entries.begin(), entries.end(), LeftLine(ports[static_cast<size_t>(i)]));
    EXPECT_TRUE(said != entries.end() && left != entries.end() && said < left) << i;
  }
}

TEST(Robustness, TheCommandLinePeerThatDoesNotWaitIsRelayedEveryTime) {
  Relay relay;
  std::vector<GameServer> readers = relay.Admit(1);
  const std::string client = BinDir() + "zorvan-broadcast-client";
  for (int round = 0; round < 20; ++round) {
    const std::string text = "fire and forget " + std::to_string(round);
    const std::string command = "'" + client + "' send 127.0.0.1 " + std::to_string(relay.Port()) +
                                " S '" + text + "' --no-wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string packet = EncodeBroadcast("S", std::string(6, '\0'), text);
    EXPECT_TRUE(AwaitText(readers[0], Relayed(packet, kDefaultShow, text))) << round;
  }
}

// The kernel gives the next peer the descriptor of the one that has just gone; what the first
// left unfinished must never be put in front of the second's stream, nor shown under its name.
TEST(Robustness, APeerGivenTheDescriptorOfOneThatLeftMidPacketGetsItsOwnBroadcastBack) {
  Relay relay({.ini = {"广播消息显示=0"}});
  std::vector<GameServer> others = relay.Admit(1);
  // Another peer streams all along, a few broadcasts in flight, so that the relay has reading
  // to do between the events.
  std::atomic<bool> streaming = true;
  std::thread streamer([&] { KeepInFlight(others[0], "T", 3000, streaming, 16); });
  int wrong = 0;
  for (int round = 0; round < 150; ++round) {
    GameServer early = relay.Connect();
    early.link.Send(EncodeBroadcast("A", kPrefix, "aaaaaaaaaa").substr(0, 10));
    early.link.Close();
    // The relay must have taken the bytes but not yet handled them when the next peer comes;
    // where that moment falls varies, so the rounds try a spread of delays.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 20 * 40));
    GameServer late = relay.Connect();
    const std::string text = "b" + std::to_string(round);
    const std::string packet = EncodeBroadcast("B", kPrefix, text);
    late.link.Send(packet);
    // Its own broadcast comes back whole, and nothing comes under the other's name.
    const std::string expected = Relayed(packet, kDefaultShow, text);
    for (;;) {
      const std::string got = late.NextPacket();
      if (got.empty() || got == expected) {
        wrong += got.empty() ? 1 : 0;
        break;
      }
      const TPacketHeader h = TPacketHeader::Decode(got.data());
      if (h.NameText() != "T") ++wrong;
    }
    late.link.Close();
  }
  streaming = false;
  streamer.join();
  EXPECT_EQ(wrong, 0);
}

// With the broadcast log on, one peer keeping large broadcasts in flight makes a flood of long
// log lines; another peer's broadcast still comes back at once, and a stop is prompt.
TEST(Robustness, AFloodOfLogLinesHoldsUpNoPeerAndNoStop) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(2);
  GameServer& probe = peers[1];
  std::atomic<bool> flooding = true;
  std::thread flooder([&] { KeepInFlight(peers[0], "F", 19000, flooding); });
  for (int i = 0; i < 20; ++i) {
    const std::string text = "probe " + std::to_string(i);
    const std::string packet = EncodeBroadcast("P", kPrefix, text);
    probe.link.Send(packet);
    // The flood's copies come to the probe as well; its own must come within patience.
    ASSERT_TRUE(AwaitText(probe, Relayed(packet, kDefaultShow, text)))
        << "the probe's broadcast did not come back";
  }
  relay.Server().Signal(SIGTERM);
  const auto status = relay.Server().Wait(10s);
  flooding = false;
  flooder.join();
  EXPECT_EQ(status, 0) << "stopped while the flood was on";
  relay.Stop();
}

// A standard output that nobody reads (a stuck `| tee`): the relay goes on relaying and
// admitting, a stop still works, and once output moves again it says how many lines it lost.
TEST(Robustness, AStandardOutputNobodyReadsHoldsUpNothing) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(2);
  // The test reads no more of the relay's output until the end: well past what the pipe and
  // the relay's own buffer for it hold.
  const std::string line(19000, 'q');  // no banned word in it
  for (int i = 0; i < 600; ++i) {
    const std::string packet = EncodeBroadcast("W", kPrefix, line + std::to_string(i));
    peers[0].link.Send(packet);
    for (auto& p : peers) {
      ASSERT_TRUE(AwaitText(p, Relayed(packet, kDefaultShow, line + std::to_string(i))))
          << "broadcast " << i;
    }
  }
  GameServer late = relay.Connect();
  const std::string hello = EncodeBroadcast("L", kPrefix, "still here");
  late.link.Send(hello);
  EXPECT_TRUE(AwaitText(late, Relayed(hello, kDefaultShow, "still here")));

  // The log pump moves lines every half second: let it hand everything to the full output.
  std::this_thread::sleep_for(1s);
  relay.Server().Signal(SIGTERM);
  std::vector<std::string> entries;
  while (const auto l = relay.Server().NextLine()) entries.push_back(LogEntryOf(*l));
  EXPECT_EQ(relay.Server().Wait(), 0);
  relay.Stop();
  const auto lost = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.rfind("标准输出未被读取，丢失日志 ", 0) == 0;
  });
  ASSERT_NE(lost, entries.end()) << "the lost lines are counted";
  EXPECT_EQ(entries.back(), "停止服务完成...");
}

// A standard output that stays stuck through the stop: the stop is prompt all the same, and
// standard error says how many lines standard output lost.
TEST(Robustness, AStopWithAStandardOutputStillStuckIsPromptAndSaysWhatWasLost) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(1);
  // Well past what the pipe holds, far from what the relay's own buffer for it holds.
  const std::string line(19000, 'q');
  for (int i = 0; i < 20; ++i) {
    const std::string packet = EncodeBroadcast("W", kPrefix, line + std::to_string(i));
    peers[0].link.Send(packet);
    ASSERT_TRUE(AwaitText(peers[0], Relayed(packet, kDefaultShow, line + std::to_string(i))));
  }
  std::this_thread::sleep_for(1s);  // the log pump hands them on

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.Stop(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s) << "it waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms for a reader that never came";
  // Said on standard output when the pipe still had room for the line, else on standard error.
  relay.Server().ReadToEnd();
  std::string said;
  for (const auto& l : relay.Server().Lines()) said += l + "\n";
  said += relay.Server().Stderr();
  const std::string lost = "标准输出未被读取，丢失日志 ";
  const size_t at = said.find(lost);
  ASSERT_NE(at, std::string::npos) << said.substr(said.size() - std::min<size_t>(said.size(), 500));
  // At least the stop's own three lines, and the broadcasts the pipe could not take.
  EXPECT_GE(std::stoul(said.substr(at + lost.size())), 3u + 10u);
}

// A peer's name and text go to the operator's terminal: control characters are shown, never
// obeyed, so no line can be forged; the peers still get the bytes exactly as sent.
TEST(Robustness, ControlCharactersFromAPeerAreShownEscapedAndRelayedUntouched) {
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(2);
  const std::string name = "\x1b[2K\r";
  const std::string text = "x\r\n[2026-12-16 08:00:00] " + Gbk("停止服务完成...") + "\x07\x7f";
  const std::string packet = EncodeBroadcast(name, kPrefix, text);
  peers[0].link.Send(packet);
  for (auto& p : peers) EXPECT_EQ(p.NextPacket(), Relayed(packet, kDefaultShow, text));
  const auto entries = relay.NextEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            "[广播-\\x1b[2K\\x0d]x\\x0d\\x0a[2026-12-16 08:00:00] 停止服务完成...\\x07\\x7f");

  // A lead byte standing alone, at the end of the name or before a control byte, is shown
  // escaped too, rather than joined to the "]" or to the escape's backslash.
  const std::string lone = EncodeBroadcast("N\x81", kPrefix, "a\x81\nb");
  peers[0].link.Send(lone);
  for (auto& p : peers) EXPECT_EQ(p.NextPacket(), Relayed(lone, kDefaultShow, "a\x81\nb"));
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"[广播-N\\x81]a\\x81\\x0ab"});
}

// Resident memory of the relay, from its own accounting: now, and the peak.
struct Memory {
  size_t rss = 0, peak = 0;
};
Memory MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string key; status >> key;) {
    size_t kb = 0;
    if (key == "VmRSS:" && status >> kb) m.rss = kb * 1024;
    if (key == "VmHWM:" && status >> kb) m.peak = kb * 1024;
  }
  return m;
}

// Peers that never read cost what their backlog bound promises, and give it back when closed.
TEST(Robustness, PeersThatNeverReadCostNoMoreThanTheirBoundAndGiveItBack) {
#if defined(__SANITIZE_ADDRESS__)
  // Built with the address sanitizer, the relay's allocator holds freed memory back on purpose.
  GTEST_SKIP() << "memory figures mean nothing under the address sanitizer";
#endif
  constexpr int kStuck = 10;
  Relay relay({.ini = {"广播消息显示=0"}});
  std::vector<GameServer> peers = relay.Admit(1);
  std::vector<GameServer> stuck;
  for (int i = 0; i < kStuck; ++i)
    stuck.push_back(GameServer(Peer(relay.Port(), SmallWindow(4096))));
  ASSERT_EQ(relay.NextEntries(kStuck).size(), static_cast<size_t>(kStuck));
  const Memory before = MemoryOf(relay.Server().Pid());

  // 19 kB notices (whole packets stay under the relay's 20000-byte input rule) until every one
  // of them has been closed at its bound.
  const std::string text(19000, 'n');
  const std::string packet = EncodeBroadcast("N", kPrefix, text);
  int closed = 0;
  for (int i = 0; i < 2000 && closed < kStuck; ++i) {
    peers[0].link.Send(packet);
    ASSERT_TRUE(AwaitText(peers[0], Relayed(packet, kDefaultShow, text)));
    if (i % 20 == 0) {
      for (const auto& e : relay.NextEntries(kStuck, 1ms))
        closed += e.find("断开连接") != std::string::npos;
    }
  }
  for (const auto& e : relay.NextEntries(kStuck - closed, 2s))
    closed += e.find("断开连接") != std::string::npos;
  ASSERT_EQ(closed, kStuck);
  const Memory after = MemoryOf(relay.Server().Pid());
  const size_t bound = MaxSendBacklogBytes + 512 * 1024;
  EXPECT_LE(after.peak - before.rss, kStuck * bound)
      << "peak " << after.peak / 1024 << " KiB from " << before.rss / 1024 << " KiB";
  EXPECT_LE(after.rss, before.rss + 8 * 1024 * 1024)
      << "now " << after.rss / 1024 << " KiB from " << before.rss / 1024 << " KiB";
}

// A list of a million words replaced by one of two gives its memory back to the system: it is
// freed off the loop once the small one is in force, and the allocator's free pages go back.
TEST(Robustness, AMillionWordListReplacedByASmallOneGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures mean nothing under the address sanitizer";
#endif
  Relay relay({.ini = {"广播消息显示=0"}, .filters = {"x", "y"}});
  const pid_t pid = relay.Server().Pid();
  const Memory before = MemoryOf(pid);
  relay.Folder().Write("跨服_字符过滤.txt", ManyWords(1'000'000));
  relay.Server().Signal(SIGHUP);
  ASSERT_TRUE(relay.Server().WaitForEntry("重新加载配置: 字符过滤 2 条 -> 1000000 条", 60s));
  const Memory big = MemoryOf(pid);
  ASSERT_GT(big.rss, before.rss + 50 * 1024 * 1024) << "the list itself takes memory";

  relay.Folder().Write("跨服_字符过滤.txt", GbkLines({"x", "y"}));
  relay.Server().Signal(SIGHUP);
  ASSERT_TRUE(relay.Server().WaitForEntry("重新加载配置: 字符过滤 1000000 条 -> 2 条", 60s));
  const size_t bound = before.rss + (big.rss - before.rss) / 4;
  Memory now = MemoryOf(pid);
  for (int i = 0; i < 100 && now.rss > bound; ++i) {
    std::this_thread::sleep_for(100ms);
    now = MemoryOf(pid);
  }
  EXPECT_LE(now.rss, bound) << "now " << now.rss / 1024 << " KiB; before the list "
                            << before.rss / 1024 << " KiB, with it " << big.rss / 1024 << " KiB";
}

}  // namespace
