// A plain blocking TCP client over loopback that plays a peer of the server under test.
//
// Every wait has a deadline, so a server that does not answer fails the test instead of
// hanging it. The peer never runs the Qt event loop: when the server lives in the test's own
// process, pump its events first (until it has written what the peer should see), then read.
// Connecting needs no event loop: the kernel completes the handshake and holds the connection
// until the server accepts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How a Peer connects.
struct PeerOptions {
  // Where to connect.
  std::string host = "127.0.0.1";
  // The local address to connect from, when not empty; every 127.x.y.z is local, so peers
  // can come from distinct addresses without any set-up.
  std::string localAddress;
  // SO_RCVBUF set before connecting, when not 0: a small window makes the server's socket
  // fill up quickly.
  int receiveBuffer = 0;
};

class Peer {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kPatience{5000};

  using Options = PeerOptions;

  Peer() = default;
  // Connects to port on options.host, or throws std::runtime_error.
  explicit Peer(uint16_t port, const Options& options = {});
  ~Peer();
  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&& other) noexcept;

  // Connects; 0 on success, otherwise the error number (ECONNREFUSED when nothing listens).
  int Connect(uint16_t port, const Options& options = {});

  bool IsOpen() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  std::string LocalAddress() const;
  uint16_t LocalPort() const;

  // All of the bytes, or throws when they cannot be handed to the kernel in time.
  void Send(std::string_view bytes, Timeout timeout = kPatience);
  // As much as the socket takes now without blocking, perhaps nothing.
  size_t SendSome(std::string_view bytes);

  // Waits until count bytes have come, the server has closed or the deadline has passed;
  // gives what came.
  std::string Receive(size_t count, Timeout timeout = kPatience);
  // Reads until the server closes (end of stream or reset). True when it closed in time;
  // bytes read on the way go to received when given.
  bool WaitForClose(Timeout timeout = kPatience, std::string* received = nullptr);

  // Sends end of stream and keeps reading.
  void ShutdownWrite();
  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  // Waits for the socket to be ready for events (POLLIN, POLLOUT) until deadline.
  bool WaitFor(short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
};

// The descriptor that this process holds for the other end of the peer's connection, when the
// server lives in the test's process; -1 when there is none.
int ServerSideDescriptor(const Peer& peer);
