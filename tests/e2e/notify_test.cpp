// The relay under a service manager of Type=notify: what it tells the socket in $NOTIFY_SOCKET,
// and when. A unit's start, reload and stop wait on these messages, so each must come only
// once what it announces is true.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "HttpGet.h"
#include "Peer.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

// The manager's end: a datagram socket bound in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(const TempDir& dir) : path_(dir.File("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("no notify socket");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() { close(fd_); }

  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message that is not a watchdog's ping (those are counted), or nullopt.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) continue;
      const std::string message(buffer, static_cast<size_t>(n));
      if (message == "WATCHDOG=1") {
        ++pings;
        continue;
      }
      return message;
    }
  }

  // The next message with this line in it; the ones before it are kept in skipped.
  std::optional<std::string> NextWith(const std::string& line,
                                      std::chrono::milliseconds timeout = 5s) {
    while (auto message = Next(timeout)) {
      if (HasLine(*message, line)) return message;
      skipped.push_back(*message);
    }
    return std::nullopt;
  }

  static bool HasLine(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
  }

  int pings = 0;
  std::vector<std::string> skipped;

 private:
  std::string path_;
  int fd_ = -1;
};

void WriteSettings(const TempDir& dir, uint16_t port, const std::vector<std::string>& filters) {
  dir.Write("跨服广播配置.ini", GbkLines({"[配置]", "端口=" + std::to_string(port)}));
  dir.Write("跨服_字符过滤.txt", GbkLines(filters));
}

}  // namespace

TEST(Notify, ReadyOnlyOnceServingThenReloadingReadyAroundSighupAndStoppingOnSigterm) {
  TempDir dir;
  NotifySocket manager(dir);
  const uint16_t port = FreePort();
  const uint16_t statusPort = FreePort();
  WriteSettings(dir, port, {"攻城"});
  ServerProcess server(dir);
  server.Start({"--status-port", std::to_string(statusPort)},
               {manager.Env(), "WATCHDOG_USEC=200000"});

  // The moment READY=1 comes, a game server and the status page are served.
  const auto ready = manager.NextWith("READY=1");
  ASSERT_TRUE(ready) << server.Stderr();
  Peer probe;
  EXPECT_EQ(probe.Connect(port), 0) << "READY=1 before the port accepts";
  EXPECT_EQ(HttpGet(statusPort, "/metrics").status, 200) << "READY=1 before the status page";
  EXPECT_NE(ready->find("STATUS="), std::string::npos) << *ready;
  EXPECT_NE(ready->find(std::to_string(port)), std::string::npos) << *ready;
  for (const auto& early : manager.skipped) {
    EXPECT_FALSE(NotifySocket::HasLine(early, "READY=1")) << early;
  }

  // The peer count follows, at most a second late.
  GameServer peer{Peer(port)};
  const auto status =
      manager.NextWith("STATUS=监听端口 " + std::to_string(port) + "，游戏服务器 2 个");
  EXPECT_TRUE(status);

  // READY=1 after a reload means the new settings are in force: the word added is filtered
  // by the first broadcast sent once READY=1 has come. A list long enough to take a while to
  // prepare, so that a READY=1 sent early is caught.
  dir.Write("跨服_字符过滤.txt", ManyWords(300000, {"攻城", "夜袭"}));
  manager.skipped.clear();
  server.Signal(SIGHUP);
  const auto reloading = manager.Next();
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  const auto reloaded = manager.NextWith("READY=1", 60s);
  ASSERT_TRUE(reloaded);
  const std::string sent = EncodeBroadcast("S1", kPrefix, CodePage::FromUtf8("今晚夜袭"));
  peer.link.Send(sent);
  EXPECT_EQ(peer.NextPacket(), Relayed(sent, kDefaultShow, CodePage::FromUtf8("今晚**")));

  // The event loop pings the watchdog (every 100 ms here) while it runs.
  EXPECT_GE(manager.pings, 3);

  server.Signal(SIGTERM);
  const auto stopping = manager.NextWith("STOPPING=1");
  EXPECT_TRUE(stopping);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(manager.NextWith("READY=1", 200ms)) << "nothing is ready after the stop";
}

TEST(Notify, AFailedStartNeverSaysReady) {
  TempDir dir;
  NotifySocket manager(dir);
  const PortHolder holder;
  ASSERT_TRUE(holder.Holding());
  const uint16_t port = holder.Port();
  WriteSettings(dir, port, {"攻城"});
  ServerProcess server(dir);
  // A watchdog asked of another process (a parent's, inherited) is not this one's to ping.
  server.Start({}, {manager.Env(), "WATCHDOG_USEC=100000", "WATCHDOG_PID=1"});
  EXPECT_EQ(server.Wait(), 1);
  while (auto message = manager.Next(200ms)) {
    EXPECT_FALSE(NotifySocket::HasLine(*message, "READY=1")) << *message;
  }
  EXPECT_EQ(manager.pings, 0);
}
