/*
 * Wraps one TCP socket, held in fd_, where -1 stands for closed. Connect fills fd_ only after
 * every step has worked, and Close or a move empties it. Reads and writes use non-blocking calls
 * and leave the waiting to WaitFor, against a deadline fixed once at the start of the call.
 * ServerSideDescriptor finds the opposite end of a connection by comparing port numbers.
 */
#include "Peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error Failure(const std::string& what, int error) {
  return std::runtime_error("peer: " + what + ": " + std::strerror(error));
}

// Takes dotted IPv4 only: a name such as localhost throws, even through Connect, which reports
// socket errors by number.
sockaddr_in ToAddress(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("peer: not an IPv4 address: " + host);
  }
  return address;
}

// A closed fd leaves the zeroed address in place, so LocalPort then gives 0.
sockaddr_in LocalName(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (fd >= 0) ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return local;
}

}  // namespace

Peer::Peer(uint16_t port, const Options& options) {
  if (int error = Connect(port, options)) {
    throw Failure("connect to " + options.host + ":" + std::to_string(port), error);
  }
}

Peer::~Peer() {
  Close();
}

// Leaves the source at -1, so that its destructor does not close the descriptor taken from it.
Peer::Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Peer::Connect(uint16_t port, const Options& options) {
  Close();
  const sockaddr_in remote = ToAddress(options.host, port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  auto fail = [fd](int error) {
    ::close(fd);
    return error;
  };
  // Has to come before connect: the TCP window scale is settled in the handshake.
  if (options.receiveBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                                                sizeof options.receiveBuffer) != 0) {
    return fail(errno);
  }
  if (!options.localAddress.empty()) {
    const sockaddr_in local = ToAddress(options.localAddress, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return fail(errno);
    }
  }
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  fd_ = fd;
  return 0;
}

std::string Peer::LocalAddress() const {
  const sockaddr_in local = LocalName(fd_);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

uint16_t Peer::LocalPort() const {
  return ntohs(LocalName(fd_).sin_port);
}

void Peer::Send(std::string_view bytes, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    bytes.remove_prefix(SendSome(bytes));
    // A full socket makes SendSome give 0, and the wait then lasts until there is room. The first
    // try comes before the deadline is looked at.
    if (!bytes.empty() && !WaitFor(POLLOUT, deadline)) {
      throw std::runtime_error("peer: the server did not take the bytes in time");
    }
  }
}

size_t Peer::SendSome(std::string_view bytes) {
  if (fd_ < 0) throw std::runtime_error("peer: send on a closed peer");
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) throw Failure("send", errno);
  }
}

std::string Peer::Receive(size_t count, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string bytes;
  char buffer[64 * 1024];
  while (fd_ >= 0 && bytes.size() < count && WaitFor(POLLIN, deadline)) {
    // The cap leaves bytes beyond count in the kernel for the next read. Without MSG_DONTWAIT a
    // false readiness report could block past the deadline.
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), MSG_DONTWAIT);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // the server has closed
    }
  }
  return bytes;
}

// A reset shows as an error from recv and counts as closed. A peer whose own fd_ is already closed
// gives false.
bool Peer::WaitForClose(Timeout timeout, std::string* received) {
  const auto deadline = Clock::now() + timeout;
  char buffer[64 * 1024];
  while (fd_ >= 0 && WaitFor(POLLIN, deadline)) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (received) received->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
  return false;
}

void Peer::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Peer::Reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close send a reset and drop whatever is unsent.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  Close();
}

void Peer::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool Peer::WaitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Zero still allows one poll that does not wait. The time left is worked out anew after each
    // signal, so interruptions do not stretch the deadline.
    if (left < 0) return false;
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

int ServerSideDescriptor(const Peer& peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, remote{};
    socklen_t a = sizeof local, b = sizeof remote;
    // Passes over the peer's own end, files and pipes, which have no socket name, and listeners,
    // which have no remote end.
    if (fd == peer.Handle() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    // If the peer connected from port 40000, the server's end has 40000 as its remote port. The
    // descriptor still belongs to the server.
    if (ntohs(remote.sin_port) == peer.LocalPort()) return fd;
  }
  return -1;
}
