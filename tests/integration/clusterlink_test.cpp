// The cluster link in the test's own process against a real NATS server: what it does when
// the event loop cannot keep up with the channel.
#include <gtest/gtest.h>

#include <chrono>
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

bool Logged(std::vector<std::string>& log, const std::string& utf8) {
  for (auto& e : TakePendingLog()) log.push_back(CodePage::ToUtf8(e));
  for (const auto& e : log) {
    if (e == utf8) return true;
  }
  return false;
}

std::string Message(size_t n) {
  TPacketHeader header;
  header.NameLength = 1;
  header.Name[0] = 'S';
  header.Ident = IdentBroadcast;
  const std::string body = "\x01\x02\x03\x04\x05\x06" + std::to_string(n);
  header.Length = static_cast<uint16_t>(body.size());
  return ClusterWire::Encode("T", header, body);
}

}  // namespace

TEST(ClusterLink, AnInboxTheLoopCannotServeHoldsItsBoundAndCountsWhatItDropped) {
  NatsServer nats;
  (void)TakePendingLog();
  std::vector<std::string> log;
  std::vector<size_t> got;
  TClusterLink link({nats.Url(), "flood", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view body) {
                      EXPECT_EQ(origin, "T");
                      got.push_back(std::stoul(std::string(body.substr(6))));
                    });
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(log, "集群已连接: " + nats.Url()); }, 10s));

  // The loop does not run meanwhile: the client's threads fill the inbox, then drop.
  const size_t total = 3 * TClusterLink::kInboxMessages;
  std::vector<std::string> flood;
  for (size_t i = 0; i < total; ++i) flood.push_back(Message(i));
  NatsTap tap(nats.Port());
  tap.PublishAll("zorvan.broadcast.flood", flood);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (link.InboxDrops() < total - TClusterLink::kInboxMessages &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const uint64_t dropped = link.InboxDrops();
  EXPECT_EQ(dropped, total - TClusterLink::kInboxMessages);

  ASSERT_TRUE(PumpUntil([&] { return got.size() + dropped >= total; }, 10s));
  EXPECT_EQ(got.size(), TClusterLink::kInboxMessages);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "in order";
  EXPECT_TRUE(PumpUntil(
      [&] {
        return Logged(log, "集群消息过多，来不及处理，丢弃 " + std::to_string(dropped) + " 条");
      },
      5s));
  link.Stop();
}
