// The status page under what a careless or hostile client can do to it: a log of the longest
// lines a peer can send, readers that never read, requests without end, crowds of idle
// connections, a process out of descriptors. Whatever it meets, game servers stay served, the
// relay's memory stays where it was, and the page answers again once the crowd has gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "HttpGet.h"
#include "Peer.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// Built with the address sanitizer, the relay's allocator holds freed memory back on purpose.
constexpr bool kMemoryMeansSomething = false;
#else
constexpr bool kMemoryMeansSomething = true;
#endif

// The page's log lines are cut to this many characters, with this mark.
constexpr size_t kLineChars = 1000;
const std::string kCutMark = "…(截断)";
const std::string kTurnedAway = "状态页: 文件描述符不足，连接被拒绝";

size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    size_t kb = 0;
    if (key == "VmRSS:" && status >> kb) return kb * 1024;
  }
  return 0;
}

// User and system time the process has used.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t OpenDescriptors(pid_t pid) {
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

// The lowest descriptor number the relay does not hold: a limit there leaves it none to open.
size_t LowestFreeDescriptor(pid_t pid) {
  std::set<size_t> held;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    held.insert(std::stoul(fd.path().filename().string()));
  }
  size_t lowest = 0;
  while (held.count(lowest)) ++lowest;
  return lowest;
}

// Whether the relay spins: its processor time over two seconds of doing nothing useful.
std::chrono::milliseconds CpuOverTwoSeconds(pid_t pid) {
  const auto before = CpuTime(pid);
  std::this_thread::sleep_for(2s);
  return CpuTime(pid) - before;
}

// A client from one of many loopback addresses, so that the per-address bound is not the one
// met.
PeerOptions From(int i, int receiveBuffer = 0) {
  PeerOptions o;
  o.localAddress = "127.0.1." + std::to_string(2 + i / 4);
  o.receiveBuffer = receiveBuffer;
  return o;
}

// A broadcast from one peer still comes back to it and to the other, in the relay's time.
void FanOutStillWorks(GameServer& from, GameServer& other, const std::string& text) {
  const std::string sent = EncodeBroadcast("S1", kPrefix, text);
  from.link.Send(sent);
  const std::string relayed = Relayed(sent, kDefaultShow, text);
  for (GameServer* p : {&from, &other}) {
    for (;;) {
      const std::string packet = p->NextPacket();
      ASSERT_FALSE(packet.empty()) << "the broadcast did not come back: " << text;
      if (packet == relayed) break;
    }
  }
}

// Characters of UTF-8 text.
size_t Characters(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(StatusPageBounds, TheLongestLogLinesAndReadersThatNeverReadCostTheRelayNothing) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(2);

  // 200 broadcasts of the longest text a packet holds, all markup characters, each logged.
  const std::string text(65500, '&');
  const std::string sent = EncodeBroadcast("S1", kPrefix, text);
  const std::string relayed = Relayed(sent, kDefaultShow, text);
  // In batches, the terminal log read after each, so that its writer's buffer never drops any.
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 20; ++i) {
      peers[0].link.Send(sent);
      for (auto& p : peers) ASSERT_EQ(p.NextPacket(), relayed) << i;
    }
    const auto entries = relay.NextEntries(20, 10s);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.back(), "[广播-S1]" + text) << "the terminal log keeps the whole line";
  }

  const HttpReply page = HttpGet(statusPort, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_LT(page.body.size(), 1500u * 1000u) << "a page of 200 cut lines";
  // Each line cut at its bound of characters, never inside one, and marked.
  size_t cut = 0;
  std::istringstream lines(page.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[广播-S1]&amp;") == std::string::npos) continue;
    ++cut;
    // One line of the log a line of the page: <div>TEXT</div>, the first after the box's tag.
    ASSERT_TRUE(line.ends_with(kCutMark + "</div>")) << line.substr(line.size() - 40);
    line.resize(line.size() - kCutMark.size() - std::strlen("</div>"));
    line.erase(0, line.rfind("<div>") + std::strlen("<div>"));
    for (size_t at; (at = line.find("&amp;")) != std::string::npos;) line.replace(at, 5, "&");
    EXPECT_EQ(Characters(line), kLineChars) << line.substr(0, 60);
  }
  EXPECT_GE(cut, 190u);

  // Readers that ask for the page and never read what comes.
  const size_t before = ResidentBytes(relay.Server().Pid());
  std::vector<Peer> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.emplace_back(statusPort, From(i, 4096));
    stuck.back().Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i)
    FanOutStillWorks(peers[0], peers[1], "still here " + std::to_string(i));
  // The page is still served to someone who reads it, and it still tells the truth once its
  // snapshot has been taken again.
  ASSERT_EQ(relay.NextEntries(3).back(), "[广播-S1]still here 2");
  std::this_thread::sleep_for(2100ms);
  const HttpReply again = HttpGet(statusPort, "/");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("[广播-S1]still here 2"), std::string::npos);
  const size_t after = ResidentBytes(relay.Server().Pid());
  if (kMemoryMeansSomething) {
    EXPECT_LE(after, before + 16 * 1024 * 1024)
        << "now " << after / 1024 << " KiB from " << before / 1024 << " KiB";
  }
}

// Sends head, then filler until the relay stops taking it, answers or closes, or limit bytes
// have gone; gives what the relay answered before it closed (empty when it closed without).
std::string Flood(uint16_t port, const std::string& head, char filler, size_t limit) {
  Peer peer(port);
  peer.Send(head);
  const std::string chunk(64 * 1024, filler);
  size_t sent = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  try {
    while (sent < limit && std::chrono::steady_clock::now() - lastProgress < 1s) {
      pollfd p{peer.Handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // an answer, or the close
      const size_t n = peer.SendSome(chunk);
      if (n > 0) lastProgress = std::chrono::steady_clock::now();
      sent += n;
      if (n == 0) std::this_thread::sleep_for(1ms);
    }
  } catch (const std::exception&) {
    // Reset by the relay while sending: what it said before is still to be read.
  }
  std::string answer;
  peer.WaitForClose(Peer::kPatience, &answer);
  return answer;
}

TEST(StatusPageBounds, RequestsWithoutEndAreRefusedAndCostNoMemory) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(2);
  ASSERT_EQ(HttpGet(statusPort, "/").status, 200);
  const size_t before = ResidentBytes(relay.Server().Pid());

  const std::string host = "Host: 127.0.0.1\r\n";
  constexpr size_t kMuch = 256u * 1024 * 1024;
  struct Case {
    const char* what;
    std::string head;
    const char* status;  // the start of the answer
  };
  const Case cases[] = {
      {"a header without end", "GET / HTTP/1.1\r\n" + host + "X-Fill: ", "HTTP/1.1 431"},
      {"a URL without end", "GET /", "HTTP/1.1 414"},
      {"a body announced", "GET / HTTP/1.1\r\n" + host + "Content-Length: 268435456\r\n\r\n",
       "HTTP/1.1 413"},
      {"a body in chunks",
       "POST /status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413"},
      {"another method", "DELETE / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Flood(statusPort, c.head, 'a', kMuch);
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer.substr(0, 200);
    FanOutStillWorks(peers[0], peers[1], c.what);
  }
  const size_t after = ResidentBytes(relay.Server().Pid());
  if (kMemoryMeansSomething) {
    EXPECT_LE(after, before + 16 * 1024 * 1024)
        << "now " << after / 1024 << " KiB from " << before / 1024 << " KiB";
  }
  EXPECT_EQ(HttpGet(statusPort, "/status").status, 200);
}

// Sets the relay's descriptor limit (the soft one, which it may raise again) to what it holds
// now and `spare` more.
void LimitDescriptors(pid_t pid, size_t spare) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  limit.rlim_cur = OpenDescriptors(pid) + spare;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
}

TEST(StatusPageBounds, IdleCrowdsAndALackOfDescriptorsLeaveGameServersAndTheOperatorServed) {
  struct Case {
    const char* what;
    size_t spare;          // descriptors the relay may open beyond those it holds
    bool gameServerJoins;  // a game server can still be taken
  };
  const Case cases[] = {
      // Room for every status connection allowed and the descriptors kept for game servers.
      {"descriptors enough", 200, true},
      // Status clients would take what game servers need: none is taken.
      {"descriptors scarce", 20, true},
      // Not one left: accepting fails.
      {"descriptors gone", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer tests whether memory can be read through a pipe of its
    // own: with no descriptor left it takes a live object for a broken one and ends the relay.
    if (c.spare == 0) continue;
#endif
    const uint16_t statusPort = FreePort();
    Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
    GameServer first = std::move(relay.Admit(1)[0]);
    const pid_t pid = relay.Server().Pid();
    LimitDescriptors(pid, c.spare);

    std::vector<Peer> idle(100);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(idle[i].Connect(statusPort, From(i)), 0);
    // A game server still gets in and is served where it can, and the relay does not spin.
    std::optional<GameServer> second;
    if (c.gameServerJoins) {
      second.emplace(relay.Connect());
      ASSERT_TRUE(relay.Server().WaitForEntry(kJoined));
      FanOutStillWorks(first, *second, "served");
    }
    EXPECT_LT(CpuOverTwoSeconds(pid), 500ms);
    // Clients turned away for want of descriptors are said so, once for the whole crowd.
    relay.NextEntries(1, 1s);
    const auto entries = relay.Server().Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), kTurnedAway), c.spare < 100 ? 1 : 0);
    if (!c.gameServerJoins) {
      // With not one descriptor left, a game server is hung up on at once, and said so.
      rlimit none{};
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &none), 0);
      none.rlim_cur = LowestFreeDescriptor(pid);
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
      GameServer turnedAway = relay.Connect();
      EXPECT_TRUE(turnedAway.link.WaitForClose());
      EXPECT_TRUE(relay.Server().WaitForEntry("文件描述符不足，拒绝连接: 127.0.0.1"));
    }

    // Once the idle ones have timed out, or descriptors are there again, the operator is
    // answered.
    if (!c.gameServerJoins) LimitDescriptors(pid, 200);
    std::this_thread::sleep_for(5s);
    idle.clear();
    const HttpReply reply = HttpGet(statusPort, "/", "", 10s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(c.gameServerJoins ? "当前连接数:2" : "当前连接数:1"),
              std::string::npos);
    if (second) FanOutStillWorks(*second, first, "still served");
  }
}

// Prometheus text: every sample of a declared family, names and labels as the format has them.
std::map<std::string, double> ParsePrometheus(const std::string& text) {
  static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"]*"\})? ([-+0-9.eE]+|\+Inf|NaN))");
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      if (m[1] == "TYPE") types[m[2]] = line.substr(line.rfind(' ') + 1);
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    std::string family = m[1];
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string base = family.substr(0, family.size() - std::strlen(suffix));
      if (family.ends_with(suffix) && types[base] == "histogram") family = base;
    }
    EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
    samples[std::string(m[1]) + std::string(m[2])] = std::stod(m[3]);
  }
  return samples;
}

TEST(StatusPageBounds, MetricsTellHowLongTheLoopsTurnsTake) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(2);
  const std::string name = "zorvan_relay_loop_turn_seconds";

  auto scrape = [&] {
    const HttpReply metrics = HttpGet(statusPort, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("# TYPE " + name + " histogram\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("# TYPE zorvan_relay_loop_delay_max_seconds gauge\n"),
              std::string::npos);
    return ParsePrometheus(metrics.body);
  };
  const auto first = scrape();
  const double count = first.at(name + "_count");
  EXPECT_GT(count, 0);
  EXPECT_GT(first.at(name + "_sum"), 0);
  EXPECT_EQ(first.at(name + "_bucket{le=\"+Inf\"}"), count);
  // Buckets rise with their bounds; the longest turn of the last minute lies below the first
  // bound that holds every turn: both in seconds.
  std::vector<std::pair<double, double>> buckets;
  for (const auto& [key, value] : first) {
    const std::string head = name + "_bucket{le=\"";
    if (key.starts_with(head) && !key.ends_with("+Inf\"}")) {
      buckets.emplace_back(std::stod(key.substr(head.size())), value);
    }
  }
  ASSERT_GE(buckets.size(), 5u);
  std::sort(buckets.begin(), buckets.end());
  double holdsAll = INFINITY;
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(buckets[i].second, buckets[i - 1].second);
    }
    if (buckets[i].second == count) holdsAll = std::min(holdsAll, buckets[i].first);
  }
  const double longest = first.at("zorvan_relay_loop_delay_max_seconds");
  EXPECT_GT(longest, 0);
  EXPECT_LE(longest, holdsAll);
  EXPECT_LE(first.at(name + "_sum"), count * holdsAll);

  // Broadcasts are turns of the loop; the next snapshot counts them.
  for (int i = 0; i < 20; ++i) FanOutStillWorks(peers[0], peers[1], "turn " + std::to_string(i));
  std::this_thread::sleep_for(2100ms);
  EXPECT_GE(scrape().at(name + "_count"), count + 20);
}

// What promtool, Prometheus's own checker, says of a scrape: its exit status and its words; or
// nothing without it (Debian's prometheus package; scripts/deps --test installs it).
const char* const kPromtool = "/usr/bin/promtool";
std::optional<std::pair<int, std::string>> Promtool(const TempDir& dir, const std::string& text) {
  if (!std::filesystem::exists(kPromtool)) return std::nullopt;
  dir.Write("metrics.txt", text);
  const std::string command = std::string(kPromtool) + " check metrics < " +
                              dir.File("metrics.txt") + " > " + dir.File("promtool.out") + " 2>&1";
  const int status = std::system(command.c_str());
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.Read("promtool.out"));
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(StatusPageBounds, MetricsPassPrometheusChecksAndTellTheProcessFigures) {
  const uint16_t statusPort = FreePort();
  const double before = WallSeconds();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  const double after = WallSeconds();
  std::vector<GameServer> peers = relay.Admit(2);
  for (int i = 0; i < 3; ++i) FanOutStillWorks(peers[0], peers[1], "攻城 " + std::to_string(i));

  const HttpReply metrics = HttpGet(statusPort, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  TempDir dir;
  if (const auto checked = Promtool(dir, metrics.body)) {
    EXPECT_EQ(checked->first, 0) << checked->second;
    EXPECT_EQ(checked->second, "") << "no lint problem";
  } else {
    std::cout << "promtool is not installed: the text format is checked by the test's parser\n";
  }
  // Whether or not promtool is here, every line is of the format, and the figures are right.
  const std::map<std::string, double> m = ParsePrometheus(metrics.body);
  EXPECT_EQ(m.at("zorvan_relay_build_info{version=\"" ZV_VERSION "\"}"), 1);
  const pid_t pid = relay.Server().Pid();
  EXPECT_NEAR(m.at("process_open_fds"), static_cast<double>(OpenDescriptors(pid)), 4);
  const double resident = static_cast<double>(ResidentBytes(pid));
  EXPECT_NEAR(m.at("process_resident_memory_bytes"), resident, resident / 4);
  // The kernel's boot time is in whole seconds.
  EXPECT_GE(m.at("process_start_time_seconds"), before - 1.5);
  EXPECT_LE(m.at("process_start_time_seconds"), after + 1.5);

  // A broken scrape is one promtool refuses: the check is no formality.
  if (const auto broken = Promtool(dir, "zorvan_relay_x{a=\"1\" 2\n")) {
    EXPECT_NE(broken->first, 0) << broken->second;
  }
}

// Times the relay's own thread (the event loop's) went to sleep and was woken again.
long long LoopWakeUps(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    long long n = 0;
    if (key == "voluntary_ctxt_switches:" && status >> n) return n;
  }
  return -1;
}

// The chart's seconds are looked at while broadcasts flow; once they rest, the loop is left
// asleep, as it was before there was a chart.
TEST(StatusPageBounds, TheChartLeavesAnIdleRelayAsleep) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(2);
  const pid_t pid = relay.Server().Pid();
  // What wakes it with nothing to do before any broadcast (the window build's timer of the
  // status bar, none in the build without a window).
  std::this_thread::sleep_for(1s);
  const long long quiet = LoopWakeUps(pid);
  std::this_thread::sleep_for(3s);
  const long long wokenAnyway = LoopWakeUps(pid) - quiet;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < 3s; ++i) {
    FanOutStillWorks(peers[0], peers[1], "tick " + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  // The second after the last broadcast is looked at, and found at rest.
  relay.NextEntries(1000, 1s);
  std::this_thread::sleep_for(2500ms);
  const long long before = LoopWakeUps(pid);
  std::this_thread::sleep_for(3s);
  EXPECT_LE(LoopWakeUps(pid) - before, wokenAnyway + 1) << "woken for the chart at rest";
  // The broadcasts are on the chart all the same.
  const HttpReply status = HttpGet(statusPort, "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"broadcasts\":["), std::string::npos);
}

}  // namespace
