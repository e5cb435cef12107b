// A real NATS server for the cluster tests, and a bare client that speaks the server's text
// protocol itself: it sees the bytes the relays publish and publishes any bytes at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TempDir.h"

// The server executable: the environment's ZV_NATS_SERVER, or Debian's nats-server.
std::string NatsServerExecutable();

class NatsServer {
 public:
  // Listens for clients on a free loopback port. With cluster set it also takes routes on a
  // port of its own, and joins the servers whose route ports are given. options go on its
  // command line as they are (TLS, users).
  explicit NatsServer(bool cluster = false, const std::vector<uint16_t>& routes = {},
                      const std::vector<std::string>& options = {});
  // Runs from a configuration file alone, as an operator runs it. The file listens for clients
  // on 127.0.0.1:port, and for routes on routePort if it has a cluster: free ports (FreePort)
  // the caller wrote into it.
  NatsServer(const std::string& configFile, uint16_t port, uint16_t routePort = 0);
  // Kills the server if it still runs. It also dies with the test process, however that ends.
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t RoutePort() const { return routePort_; }
  // nats://127.0.0.1:<port>
  std::string Url() const;

  // Starts on the same ports and waits until clients are taken; throws when it does not come.
  void Start();
  // Ends it (SIGTERM, then SIGKILL) and waits for it.
  void Stop();
  // Sends it a signal (SIGSTOP, SIGCONT: a server that hangs and comes back).
  void Signal(int sig);
  // What it has written to standard output and standard error so far.
  std::string Log() const;

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  uint16_t port_ = 0;
  uint16_t routePort_ = 0;
  pid_t pid_ = -1;
};

class NatsTap {
 public:
  using Timeout = std::chrono::milliseconds;

  // Connects to the server at port; throws when it cannot.
  explicit NatsTap(uint16_t port);
  ~NatsTap();
  NatsTap(const NatsTap&) = delete;
  NatsTap& operator=(const NatsTap&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Each returns once the server has answered, so what follows is ordered after it.
  void Subscribe(const std::string& subject);
  void Publish(const std::string& subject, std::string_view payload);
  void PublishAll(const std::string& subject, const std::vector<std::string>& payloads);
  void PublishWithHeaders(const std::string& subject, const Headers& headers,
                          std::string_view payload);

  struct Message {
    std::string headers;  // the header block as it came ("NATS/1.0" ...), empty without
    std::string payload;
    // A header's value, "" when it has none of that name.
    std::string Header(const std::string& key) const;
  };
  // The payload of the next message on a subscribed subject, or nullopt on timeout.
  std::optional<std::string> NextMessage(Timeout timeout = Timeout(5000));
  std::optional<Message> NextWithHeaders(Timeout timeout = Timeout(5000));

 private:
  // Reads until a whole protocol line is buffered; answers the server's pings on the way.
  std::optional<std::string> NextLine(std::chrono::steady_clock::time_point deadline);
  bool Fill(std::chrono::steady_clock::time_point deadline);
  void Send(std::string_view bytes);
  void Ping();

  int fd_ = -1;
  std::string in_;
  std::vector<Message> messages_;  // came while waiting for a PONG
  int sids_ = 0;
};
