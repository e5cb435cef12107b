// The channel when a NATS server of the cluster fails: three real nats-server nodes joined by
// routes, relays that list them in their own order, and one node that hangs.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "ClusterKit.h"
#include "Nats.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string UrlList(const std::vector<const NatsServer*>& servers) {
  std::string list;
  for (const NatsServer* n : servers) list += (list.empty() ? "" : ",") + n->Url();
  return list;
}

struct ThreeNodes {
  NatsServer n1{true};
  NatsServer n2{true, {n1.RoutePort()}};
  NatsServer n3{true, {n1.RoutePort(), n2.RoutePort()}};
};

// A relay that lists the nodes in this order and has joined the first.
std::unique_ptr<Relay> JoinedInOrder(const std::vector<const NatsServer*>& order,
                                     const std::string& name) {
  auto relay = std::make_unique<Relay>(OnChannel(UrlList(order), "f", name));
  if (!relay->Server().WaitForEntry(Connected(*order.front()), 10s)) {
    throw std::runtime_error(name + " did not join its first server");
  }
  return relay;
}

// Whether a line that starts so has come, reading what the relay has written by now.
bool Said(Relay& relay, const std::string& head) {
  relay.Server().ReadToEnd(50ms);
  for (const std::string& e : relay.Server().Entries()) {
    if (e.rfind(head, 0) == 0) return true;
  }
  return false;
}

}  // namespace

// The servers are tried in the order written, every time: nearest first, as the operator
// listed them, never another region's while the relay's own is there.
TEST(ClusterFailover, TheServersAreTakenInTheOrderWrittenAtEveryStart) {
  ThreeNodes nodes;
  for (int start = 0; start < 4; ++start) {
    Relay relay(OnChannel(UrlList({&nodes.n2, &nodes.n3, &nodes.n1}), "f", "Q"));
    EXPECT_TRUE(relay.Server().WaitForEntry(Connected(nodes.n2), 10s)) << "start " << start;
  }
}

// A node that hangs (SIGSTOP: its connections stay open, nothing answers) is given up within a
// few heartbeats: the link is said lost, the relay moves to the next node of its list, and what
// the hung node swallowed goes out again through it. A game server of the other relay gets
// every broadcast once, none later than the stale bound, and nothing is taken for an impostor
// of the relay's name when the hung node wakes and lets out what it held.
TEST(ClusterFailover, AHungServerIsGivenUpInSecondsAndNothingComesLateOrTwice) {
  ThreeNodes nodes;
  auto a = JoinedInOrder({&nodes.n1, &nodes.n2, &nodes.n3}, "A");
  auto b = JoinedInOrder({&nodes.n3, &nodes.n2, &nodes.n1}, "B");
  GameServer pa = std::move(a->Admit(1)[0]);
  GameServer pb = std::move(b->Admit(1)[0]);
  AwaitCrossing(pa, pb);
  AwaitCrossing(pb, pa);

  // B's game server notes when each broadcast comes.
  std::map<int, std::vector<Clock::time_point>> came;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      const std::string packet = pb.NextPacket(200ms);
      if (packet.empty()) continue;
      const size_t at = packet.rfind("n ");
      if (at != std::string::npos) came[std::stoi(packet.substr(at + 2))].push_back(Clock::now());
    }
  });

  // One broadcast every 50 ms; the node A is on hangs after 2 s, for 12 s.
  std::map<int, Clock::time_point> sent;
  const auto begin = Clock::now();
  Clock::time_point stopped{}, resumed{};
  for (int k = 0; Clock::now() - begin < 18s; ++k) {
    if (stopped == Clock::time_point{} && Clock::now() - begin >= 2s) {
      nodes.n1.Signal(SIGSTOP);
      stopped = Clock::now();
    }
    if (resumed == Clock::time_point{} && Clock::now() - begin >= 14s) {
      nodes.n1.Signal(SIGCONT);
      resumed = Clock::now();
    }
    const std::string text = "n " + std::to_string(k);
    sent[k] = Clock::now();
    pa.link.Send(EncodeBroadcast("S", kPrefix, text));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(3s);
  reading = false;
  reader.join();

  // Given up, and said so, within a few heartbeats (2 s apart, two unanswered).
  const auto lost = a->WaitForEntryStarting(kLost, 1s);
  ASSERT_TRUE(lost) << "the hang was never noticed";
  EXPECT_TRUE(a->Server().WaitForEntry(Returned(nodes.n2), 1s));

  int missing = 0, firstAfterStop = -1;
  for (const auto& [k, at] : sent) {
    const auto it = came.find(k);
    if (it == came.end()) {
      ++missing;
      continue;
    }
    EXPECT_EQ(it->second.size(), 1u) << "broadcast " << k << " came more than once";
    EXPECT_LT(it->second.front() - at, 10500ms) << "broadcast " << k << " came late";
    if (at > stopped && (firstAfterStop < 0 || it->second.front() < came[firstAfterStop].front())) {
      firstAfterStop = k;
    }
  }
  // What the hung node swallowed went out again through the next one.
  EXPECT_EQ(missing, 0) << "of " << sent.size();
  ASSERT_GE(firstAfterStop, 0);
  EXPECT_LT(came[firstAfterStop].front() - stopped, 10s);
  for (Relay* r : {a.get(), b.get()}) {
    EXPECT_FALSE(Said(*r, "集群中另有发布者使用本机名称"));
  }
}

// After a failover the relay goes back to its first server once that one has answered for
// thirty heartbeats, without a loss and without delivering anything twice on the way.
TEST(ClusterFailover, BackToTheFirstServerOnceItHoldsAndNothingTwiceOnTheWay) {
  NatsServer n1{true};
  NatsServer n2{true, {n1.RoutePort()}};
  auto a = std::make_unique<Relay>(OnChannel(UrlList({&n1, &n2}), "f", "A", {}, {"心跳间隔=1"}));
  ASSERT_TRUE(a->Server().WaitForEntry(Connected(n1), 10s));
  auto b = JoinedInOrder({&n2}, "B");
  GameServer pa = std::move(a->Admit(1)[0]);
  GameServer pb = std::move(b->Admit(1)[0]);
  AwaitCrossing(pa, pb);
  AwaitCrossing(pb, pa);

  n1.Stop();
  ASSERT_TRUE(a->Server().WaitForEntry(Returned(n2), 15s));
  n1.Start();
  // Broadcasts both ways every 100 ms until A is home, and a second after.
  std::map<std::string, int> atA, atB;
  const auto note = [](GameServer& g, std::map<std::string, int>& seen) {
    for (std::string p = g.NextPacket(20ms); !p.empty(); p = g.NextPacket(20ms)) {
      if (const size_t at = p.rfind("k "); at != std::string::npos) ++seen[p.substr(at)];
    }
  };
  const std::string home = "集群回到首选服务器: " + n1.Url();
  int sent = 0;
  Clock::time_point homeAt{};
  for (const auto begin = Clock::now(); Clock::now() - begin < 60s; ++sent) {
    const std::string text = "k " + std::to_string(sent);
    pa.link.Send(EncodeBroadcast("S", kPrefix, text + "a"));
    pb.link.Send(EncodeBroadcast("T", kPrefix, text + "b"));
    std::this_thread::sleep_for(100ms);
    note(pa, atA);
    note(pb, atB);
    if (homeAt == Clock::time_point{} && Said(*a, home)) homeAt = Clock::now();
    if (homeAt != Clock::time_point{} && Clock::now() - homeAt > 1s) break;
  }
  ASSERT_NE(homeAt, Clock::time_point{}) << "never back on " << n1.Url();
  std::this_thread::sleep_for(500ms);
  note(pa, atA);
  note(pb, atB);
  // Each peer has its own broadcasts back from its relay and the other's through NATS: each
  // of them once.
  for (int k = 0; k < sent; ++k) {
    for (const char* from : {"a", "b"}) {
      const std::string text = "k " + std::to_string(k) + from;
      EXPECT_EQ(atA[text], 1) << text << " at A";
      EXPECT_EQ(atB[text], 1) << text << " at B";
    }
  }
}
