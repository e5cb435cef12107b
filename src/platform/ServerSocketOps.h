// The socket system calls of the server socket component, and nothing else makes them.
// Each call reports its outcome explicitly, so no caller ever reads errno; EINTR is retried
// here and never seen above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sockops {

// What one call gave: its value (a descriptor, a byte count, a port) when error is 0,
// otherwise the system's error number.
struct Result {
  long value = 0;
  int error = 0;
  bool Ok() const { return error == 0; }
};

// A peer's IPv4 address as dotted text, and its port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

// Owns one descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Dotted IPv4 text to an address in network order; false when the text is not one.
bool ParseIPv4(const std::string& text, uint32_t& address);

// A non-blocking, close-on-exec IPv4 TCP socket.
Result OpenTcpSocket();
Result SetReuseAddress(int fd);
Result SetNoDelay(int fd);
Result Bind(int fd, uint32_t address, uint16_t port);
Result Listen(int fd);
// The port the socket is bound to.
Result LocalPort(int fd);

// One pending connection, non-blocking and close-on-exec, and who it comes from.
Result Accept(int listenFd, Endpoint& peer);
// Whether a byte is waiting without taking it: 1, or 0 once the peer has closed.
Result PeekByte(int fd);
Result Receive(int fd, char* buffer, size_t size);
// Never blocks and never raises SIGPIPE.
Result Send(int fd, const char* bytes, size_t size);

// A descriptor held in reserve to give back when the process runs out of them.
Result OpenSpare();
void Close(int fd);

// The socket cannot go on without blocking.
bool WouldBlock(int error);
// The process or the system has no descriptor left.
bool OutOfDescriptors(int error);
// A pending connection failed before accept took it: go on with the next one.
bool AcceptCanGoOn(int error);

// Short English text for an error number, the same whatever the locale.
std::string ErrorText(int error);

}  // namespace sockops
