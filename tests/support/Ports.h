// Loopback ports for tests that start a server of their own.
#pragma once

#include <cstdint>

// A port nobody listens on right now.
uint16_t FreePort();

// Holds a port with a listener on all interfaces, as another program would, until destroyed.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool Holding() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
