// The socket system calls of the server socket component, and nothing else makes them.
// Each call reports its outcome explicitly, so no caller ever reads errno; EINTR is retried
// here and never seen above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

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
// The IPv4 address the socket is bound to, or a connection reached, in host order.
Result LocalAddress(int fd);

// One pending connection, non-blocking and close-on-exec, and who it comes from.
Result Accept(int listenFd, Endpoint& peer);
Result Receive(int fd, char* buffer, size_t size);
// Never blocks and never raises SIGPIPE.
Result Send(int fd, const char* bytes, size_t size);
// The most pieces one gathered send hands over, well under what the system takes in one call.
constexpr size_t kMostPiecesAtOnce = 1024;
// One send of the pieces in order, as if they were one run of bytes; at most
// kMostPiecesAtOnce of them.
Result SendGather(int fd, const std::string_view* pieces, size_t count);

// What a watched descriptor is waited on for.
enum Interest : unsigned { kNothing = 0, kReadable = 1, kWritable = 2 };

// One watched descriptor that is ready, named by the tag it was watched with.
struct Readiness {
  void* tag = nullptr;
  // Data, end of stream, an error or a hang-up: what a receive would tell.
  bool readable = false;
  // Room to send, or an error or a hang-up that a send would meet.
  bool writable = false;
};

// A close-on-exec epoll instance. Watches are level-triggered: a descriptor stays ready until
// what made it ready has been dealt with.
Result OpenPoller();
// Moves the watch on fd from one interest to another: kNothing as `from` starts the watch,
// kNothing as `to` ends it (before fd is closed: a duplicate of it would keep the watch alive).
// An error or a hang-up is always reported while watched, whatever the interest, so a
// descriptor that nobody will serve must not stay watched.
Result ChangeWatch(int pollFd, int fd, unsigned from, unsigned to, void* tag);
// The most that one ReadyNow call gives.
constexpr size_t kMostReadyAtOnce = 64;
// The watched descriptors ready now, at most `capacity` (and kMostReadyAtOnce) of them; never
// waits.
Result ReadyNow(int pollFd, Readiness* ready, size_t capacity);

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
