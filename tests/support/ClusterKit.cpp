/*
 * Starts relays on a shared channel and checks that broadcasts pass between them. OnChannel writes
 * the settings, Joined starts a relay with them and returns once the line built by Connected
 * appears, and AwaitCrossing probes the path between two peers.
 */
#include "ClusterKit.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "BroadcastWire.h"

using namespace std::chrono_literals;

const std::string kLost = "集群连接中断，继续服务本机，自动重连中...";
const std::string kUnreachable = "集群服务器无法连接，继续服务本机，自动重试中...";

std::string Connected(const NatsServer& nats) {
  return "集群已连接: " + nats.Url();
}

std::string Returned(const NatsServer& nats) {
  return "集群连接恢复: " + nats.Url();
}

Settings OnChannel(const std::string& url, const std::string& channel, const std::string& name,
                   Settings settings, const std::vector<std::string>& clusterKeys) {
  settings.ini.insert(settings.ini.end(),
                      {"[集群]", "地址=" + url, "频道=" + channel, "名称=" + name});
  // Appended last so that they fall into the section opened just above.
  settings.ini.insert(settings.ini.end(), clusterKeys.begin(), clusterKeys.end());
  return settings;
}

std::unique_ptr<Relay> Joined(const NatsServer& nats, const std::string& channel,
                              const std::string& name, Settings settings,
                              const std::vector<std::string>& clusterKeys) {
  auto relay = std::make_unique<Relay>(
      OnChannel(nats.Url(), channel, name, std::move(settings), clusterKeys));
  if (!relay->Server().WaitForEntry(Connected(nats), 10s)) {
    throw std::runtime_error(name + " did not join: " + relay->Server().Stderr());
  }
  return relay;
}

std::string OnTheWire(const std::string& origin, const std::string& inbound) {
  // The name's length takes one byte, so a name has to stay within 255 bytes. A two-byte name and
  // a ten-byte packet make 2 + 1 + 2 + 10 = 15 bytes.
  return std::string("\x5A\x01", 2) + static_cast<char>(origin.size()) + origin + inbound;
}

void AwaitCrossing(GameServer& from, GameServer& to, int limit) {
  for (int i = 0; i < limit; ++i) {
    const std::string text = "probe " + std::to_string(i);
    const std::string probe = EncodeBroadcast("P", kPrefix, text);
    from.link.Send(probe);
    EXPECT_EQ(from.NextPacket(), Relayed(probe, kDefaultShow, text));
    const std::string got = to.NextPacket(200ms);
    if (got.empty()) continue;
    // Probes sent after the first to cross cross too, in order.
    std::string last = Relayed(probe, kDefaultShow, text);
    // The first probe to arrive may be older than the one just sent: if probe 1 shows up after
    // probe 2 went out, the loop reads on to probe 2, leaving no probe queued for the caller.
    for (std::string p = got; p != last; p = to.NextPacket()) {
      if (p.empty()) throw std::runtime_error("a probe was lost after the first crossed");
    }
    return;
  }
  throw std::runtime_error("no probe crossed");
}
