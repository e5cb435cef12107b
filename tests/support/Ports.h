// Loopback ports for tests that start a server of their own.
#pragma once

#include <chrono>
#include <cstdint>

// A port nobody holds, below the range the kernel picks from for connections, and claimed for
// this process (no other test process gets it) until it ends.
uint16_t FreePort();

// Holds a port with a listener on all interfaces, as another program would, until destroyed.
// The kernel picks the port while binding it: a port found free and bound later could be
// taken in between by any of the connections the other tests open.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool Holding() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listener on 127.0.0.1 at a port the kernel picks, standing in for another program.
class LoopbackListener {
 public:
  // Throws std::runtime_error when it cannot listen.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port_; }
  int Handle() const { return fd_; }
  // One connection that is waiting or comes within the timeout (accept4 flags as given), or -1.
  int Accept(std::chrono::milliseconds timeout, int flags);
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
