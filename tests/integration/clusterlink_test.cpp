// The cluster link in the test's own process against a real NATS server: what it does when
// the event loop cannot keep up with the channel.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EventLoop.h"
#include "Nats.h"
#include "common/LogQueue.h"
#include "engine/ClusterWire.h"
#include "platform/CodePage.h"
#include "service/ClusterLink.h"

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
  TClusterIdentity identity = TClusterIdentity::Random();
  TClusterLink link(queue, {nats.Url(), "flood", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view body) {
                      EXPECT_EQ(origin, "T");
                      got.push_back(std::stoul(std::string(body.substr(6))));
                    },
                    stats, identity, {});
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
  TClusterIdentity identity = TClusterIdentity::Random();
  TClusterLink link(queue, {nats.Url(), "own", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view) {
                      origins.emplace_back(origin);
                    },
                    stats, identity, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  // Another publisher speaking as this relay (or a second relay given its name), then another
  // relay: only the other relay's broadcast is served.
  NatsTap tap(nats.Port());
  tap.PublishAll("zorvan.broadcast.own", {Message(0, "L"), Message(1, "L"), Message(2, "L")});
  tap.Publish("zorvan.broadcast.own", Message(3, "L2"));
  ASSERT_TRUE(PumpUntil([&] { return !origins.empty(); }, 10s));
  EXPECT_EQ(origins, std::vector<std::string>{"L2"});
  EXPECT_EQ(stats.OwnName, 3u);
  EXPECT_EQ(stats.Malformed, 0u);

  // One line at once; the others of the minute are counted, not written.
  PumpFor(200ms);
  (void)Logged(queue, log, "");
  const std::string said = "集群中另有发布者使用本机名称 L，丢弃其消息 ";
  std::vector<std::string> lines;
  for (const auto& e : log) {
    if (e.rfind(said, 0) == 0) lines.push_back(e);
  }
  EXPECT_EQ(lines, std::vector<std::string>{said + "1 条 (两台中继同名会丢失彼此的广播)"});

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
  TClusterIdentity identity = TClusterIdentity::Random();
  TClusterLink link(queue, {nats.Url(), "own", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view) {
                      origins.emplace_back(origin);
                    },
                    stats, identity, {});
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
  EXPECT_EQ(stats.Malformed, 4u);
  EXPECT_EQ(stats.OwnName, 0u);
  link.Stop();
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

NatsTap::Headers Stamp(uint64_t process, uint64_t sequence, int64_t sentMs) {
  return {{ClusterWire::ProcessHeader, ClusterWire::FormatProcess(process)},
          {ClusterWire::SequenceHeader, std::to_string(sequence)},
          {ClusterWire::SentHeader, std::to_string(sentMs)}};
}

}  // namespace

// What comes beside a broadcast decides whether it is delivered: a repeat is not, nor one later
// than the stale bound, nor this process's own come back; one without a stamp (a relay that
// sends none) is, and one with this relay's name from another process is the alarm it was.
TEST(ClusterLink, ABroadcastLateOrRepeatedIsDroppedAndThisProcesssOwnIsNoAlarm) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  std::vector<std::string> got;
  TClusterStats stats;
  TClusterIdentity identity = TClusterIdentity::Random();
  TClusterLink link(queue, {nats.Url(), "st", "L"},
                    [&](std::string_view origin, const TPacketHeader&, std::string_view body) {
                      got.push_back(std::string(origin) + "/" + std::string(body.substr(6)));
                    },
                    stats, identity, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  const uint64_t other = identity.Process ^ 1;
  const int64_t now = NowMs();
  const struct {
    NatsTap::Headers headers;
    std::string message;
  } steps[] = {
      {Stamp(other, 1, now), Message(1, "R")},
      {Stamp(other, 1, now), Message(1, "R")},          // again: a repeat
      {Stamp(other, 2, now - 11000), Message(2, "R")},  // older than 10 s
      {Stamp(other, 3, now), Message(3, "R")},
      {Stamp(other, 2, now), Message(2, "R")},  // late in order, on time: never delivered yet
      {{}, Message(4, "Old")},                  // no stamp: on time
      {{{ClusterWire::ProcessHeader, "zz"}}, Message(5, "Old")},  // a broken one: none
      {Stamp(identity.Process, 9, now), Message(6, "L")},         // our own, come back
      {Stamp(other, 1, now), Message(7, "L")},                    // our name, another process
      {{}, Message(8, "L")},                            // our name, a relay that does not say
      {Stamp(other, 4, now + 60000), Message(9, "R")},  // a clock ahead: on time
  };
  NatsTap tap(nats.Port());
  for (const auto& s : steps) tap.PublishWithHeaders("zorvan.broadcast.st", s.headers, s.message);
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 6; }, 10s));
  PumpFor(300ms);
  EXPECT_EQ(got, (std::vector<std::string>{"R/1", "R/3", "R/2", "Old/4", "Old/5", "R/9"}));
  EXPECT_EQ(stats.Duplicate, 1u);
  EXPECT_EQ(stats.Stale, 1u);
  EXPECT_EQ(stats.OwnName, 2u);
  EXPECT_EQ(stats.Received, 6u);
  (void)Logged(queue, log, "");
  std::vector<std::string> late;
  for (const auto& e : log) {
    if (e.rfind("集群消息迟到", 0) == 0) late.push_back(e);
  }
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].rfind("集群消息迟到 11.", 0), 0u) << late[0];
  EXPECT_NE(late[0].find(" 秒 (来自 R)，超过 10 秒不再投递 (请确认各中继时钟同步)"),
            std::string::npos)
      << late[0];
  link.Stop();
}

// What this relay publishes carries its stamp in the headers, the payload as it always was.
TEST(ClusterLink, WhatThisRelayPublishesIsStampedWithItsProcessASequenceAndTheTime) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  TClusterStats stats;
  TClusterIdentity identity = TClusterIdentity::Random();
  identity.NextSequence = 41;
  TClusterLink link(queue, {nats.Url(), "out", "L"}, {}, stats, identity, {});
  NatsTap tap(nats.Port());
  tap.Subscribe("zorvan.broadcast.out");
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  const int64_t before = NowMs();
  for (size_t i = 0; i < 3; ++i) {
    const std::string message = Message(i, "L");
    const auto decoded = ClusterWire::Decode(message);
    link.Publish(decoded->Header, decoded->Body);
  }
  for (size_t i = 0; i < 3; ++i) {
    const auto m = tap.NextWithHeaders();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Message(i, "L"));
    EXPECT_EQ(m->Header(ClusterWire::ProcessHeader), ClusterWire::FormatProcess(identity.Process));
    EXPECT_EQ(m->Header(ClusterWire::SequenceHeader), std::to_string(41 + i));
    const int64_t sent = std::stoll(m->Header(ClusterWire::SentHeader));
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, NowMs());
  }
  EXPECT_EQ(identity.NextSequence, 44u);
  link.Stop();
}

// A relay that says it leaves is dropped from the table at once, unless a newer process of its
// name is what the table holds; one unheard for the forget time is dropped and said.
TEST(ClusterLink, ARelayThatLeavesIsGoneAndOneUnheardForTheForgetTimeIsForgotten) {
  NatsServer nats;
  TLogQueue queue;
  std::vector<std::string> log;
  TClusterStats stats;
  TClusterIdentity identity = TClusterIdentity::Random();
  TClusterSettings settings{nats.Url(), "bye", "L"};
  settings.PresenceSeconds = 1;
  settings.ForgetSeconds = 3;
  TClusterLink link(queue, settings, {}, stats, identity, {});
  link.Start();
  ASSERT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群已连接: " + nats.Url()); }, 10s));

  const auto names = [&link] {
    std::vector<std::string> out;
    for (const auto& r : link.View().relays) out.push_back(r.name);
    return out;
  };
  const NatsTap::Headers first{{ClusterWire::ProcessHeader, ClusterWire::FormatProcess(7)}};
  const NatsTap::Headers second{{ClusterWire::ProcessHeader, ClusterWire::FormatProcess(8)}};
  NatsTap tap(nats.Port());
  for (const char* name : {"R1", "R2", "R3"}) {
    tap.PublishWithHeaders("zorvan.presence.bye", first,
                           ClusterWire::EncodePresence({.Name = name, .Version = "1"}));
  }
  ASSERT_TRUE(PumpUntil([&] { return names().size() == 3; }, 5s));

  // R1 restarted (a new process) before its old one's departure came: R1 stays.
  tap.PublishWithHeaders("zorvan.presence.bye", second,
                         ClusterWire::EncodePresence({.Name = "R1", .Version = "1"}));
  tap.PublishWithHeaders("zorvan.departure.bye", first, ClusterWire::EncodeDeparture("R1"));
  tap.PublishWithHeaders("zorvan.departure.bye", first, ClusterWire::EncodeDeparture("R2"));
  tap.Publish("zorvan.departure.bye", "not a departure");
  ASSERT_TRUE(PumpUntil([&] { return names() == std::vector<std::string>{"R1", "R3"}; }, 5s));
  EXPECT_TRUE(PumpUntil([&] { return Logged(queue, log, "集群: 中继 R2 已离开频道"); }, 2s));
  EXPECT_EQ(stats.Departed, 1u);
  EXPECT_TRUE(PumpUntil([&] { return stats.Malformed == 1; }, 2s));

  // Three seconds without a word: both forgotten, and said.
  EXPECT_TRUE(PumpUntil([&] { return names().empty(); }, 6s));
  EXPECT_EQ(stats.Forgotten, 2u);
  EXPECT_TRUE(Logged(queue, log, "集群: 中继 R3 已 3 秒未收到，且未通告离开，不再列出"));
  link.Stop();
}
