// The cluster link in the test's own process against a real NATS server: what it does when
// the event loop cannot keep up with the channel.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ClusterLink.h"
#include "ClusterWire.h"
#include "CodePage.h"
#include "EventLoop.h"
#include "LogQueue.h"
#include "Nats.h"

namespace {

using namespace std::chrono_literals;

// Whether the line has been logged, the entries taken so far kept in log.
bool Logged(TLogQueue& queue, std::vector<std::string>& log, const std::string& utf8) {
  for (auto& e : queue.TakePending()) log.push_back(CodePage::ToUtf8(e));
  for (const auto& e : log) {
    if (e == utf8) return true;
  }
  return false;
}

std::string Message(size_t n, std::string_view origin = "T") {
  TPacketHeader header;
  header.NameLength = 1;
  header.Name[0] = 'S';
  header.Ident = IdentBroadcast;
  const std::string body = "\x01\x02\x03\x04\x05\x06" + std::to_string(n);
  header.Length = static_cast<uint16_t>(body.size());
  return ClusterWire::Encode(origin, header, body);
}

}  // namespace

TEST(ClusterLink, AnInboxTheLoopCannotServeHoldsItsBoundAndCountsWhatItDropped) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  std::vector<size_t> got;
  TClusterStats stats;
  TClusterLink link(queue, {nats.Url(), "flood", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view body) {
                      EXPECT_EQ(origin, "T");
                      got.push_back(std::stoul(std::string(body.substr(6))));
                    },
                    stats, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  // The loop does not run meanwhile: the client's threads fill the inbox, then drop.
  const size_t total = 3 * TClusterClient::kInboxMessages;
  std::vector<std::string> flood;
  for (size_t i = 0; i < total; ++i) flood.push_back(Message(i));
  NatsTap tap(nats.Port());
  tap.PublishAll("zorvan.broadcast.flood", flood);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (link.InboxDrops() < total - TClusterClient::kInboxMessages &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const uint64_t dropped = link.InboxDrops();
  EXPECT_EQ(dropped, total - TClusterClient::kInboxMessages);

  ASSERT_TRUE(PumpUntil([&] { return got.size() + dropped >= total; }, 10s));
  EXPECT_EQ(got.size(), TClusterClient::kInboxMessages);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "in order";
  EXPECT_TRUE(PumpUntil(
      [&] {
        return Logged(queue, log,
                      "集群消息过多，来不及处理，丢弃 " + std::to_string(dropped) + " 条");
      },
      5s));
  link.Stop();
  // The figures of /metrics say the same.
  EXPECT_EQ(stats.DroppedInbox, dropped);
  EXPECT_EQ(stats.Received, got.size());
  EXPECT_EQ(stats.PerOrigin, (std::map<std::string, uint64_t>{{"T", got.size()}}));
}

TEST(ClusterLink, AMessageNamingThisRelayAsItsOriginIsDroppedCountedAndSaidOnce) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  std::vector<std::string> origins;
  TClusterStats stats;
  TClusterLink link(queue, {nats.Url(), "own", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view) {
                      origins.emplace_back(origin);
                    },
                    stats, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  // Another publisher speaking as this relay (or a second relay given its name), then another
  // relay: only the other relay's broadcast is served.
  NatsTap tap(nats.Port());
  tap.PublishAll("zorvan.broadcast.own", {Message(0, "L"), Message(1, "L"), Message(2, "L")});
  tap.Publish("zorvan.broadcast.own", Message(3, "L2"));
  ASSERT_TRUE(PumpUntil([&] { return !origins.empty(); }, 10s));
  EXPECT_EQ(origins, std::vector<std::string>{"L2"});
  EXPECT_EQ(link.OwnOrigin(), 3u);
  EXPECT_EQ(link.Malformed(), 0u);

  // One line at once; the others of the minute are counted, not written.
  PumpFor(200ms);
  (void)Logged(queue, log, "");
  const std::string said = "集群中另有发布者使用本机名称 L，丢弃其消息 ";
  std::vector<std::string> lines;
  for (const auto& e : log) {
    if (e.rfind(said, 0) == 0) lines.push_back(e);
  }
  EXPECT_EQ(lines, std::vector<std::string>{said + "1 条 (两台中继同名会丢失彼此的广播)"});
  EXPECT_EQ(stats.OwnName, 3u);

  // Names are anyone's to make up: past 64 origins, the rest are counted together.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i)
    many.push_back(Message(static_cast<size_t>(i), "O" + std::to_string(i)));
  tap.PublishAll("zorvan.broadcast.own", many);
  ASSERT_TRUE(PumpUntil([&] { return stats.Received == 71; }, 10s));
  EXPECT_EQ(stats.PerOrigin.size(), TClusterStats::kMaxOrigins);
  EXPECT_EQ(stats.PerOrigin.at("L2"), 1u);
  EXPECT_EQ(stats.OtherOrigins, 71u - TClusterStats::kMaxOrigins);
  link.Stop();
}

// Bytes from any publisher on the subject that are no broadcast are counted and go no further:
// nothing of them is served, and the good message after them is.
TEST(ClusterLink, AMessageThatDoesNotDecodeIsCountedAndNothingOfItServed) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  std::vector<std::string> origins;
  TClusterStats stats;
  TClusterLink link(queue, {nats.Url(), "own", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view) {
                      origins.emplace_back(origin);
                    },
                    stats, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  const std::string good = Message(1, "L2");
  std::string otherVersion = good;
  otherVersion[1] = 2;
  const std::string cut = good.substr(0, good.size() - 1);
  const std::string longer = good + "x";
  NatsTap tap(nats.Port());
  tap.PublishAll("zorvan.broadcast.own", {otherVersion, cut, longer, "", good});
  ASSERT_TRUE(PumpUntil([&] { return !origins.empty(); }, 10s));
  PumpFor(200ms);
  EXPECT_EQ(origins, std::vector<std::string>{"L2"});
  EXPECT_EQ(link.Malformed(), 4u);
  EXPECT_EQ(stats.Malformed, 4u) << "the page's count too";
  EXPECT_EQ(link.OwnOrigin(), 0u);
  link.Stop();
}
