/*
 * Wraps the Linux socket and epoll calls in small functions without shared state: each works only
 * on the descriptors and buffers passed in. Nearly all outcomes pass through FromCall, which turns
 * the return value and errno into one Result, and the calls that move data, accept or poll go
 * through Retrying first. A listener is built by opening, binding and listening in that order;
 * accepted sockets are then watched through ChangeWatch and found again by their tag in ReadyNow.
 * The predicates at the end sort error numbers so that callers can choose between waiting, freeing
 * a descriptor and going on.
 */
#include "platform/ServerSocketOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace sockops {
namespace {

// Must run directly after the system call, because a later call may overwrite errno.
Result FromCall(long value) {
  if (value < 0) return {value, errno};
  return {value, 0};
}

template <typename Call>
Result Retrying(Call call) {
  for (;;) {
    long value = call();
    // errno means something only after a negative value; a success may leave an old EINTR in it,
    // so the value is tested first.
    if (value >= 0 || errno != EINTR) return FromCall(value);
  }
}

Result SetIntOption(int fd, int level, int name, int value) {
  return FromCall(::setsockopt(fd, level, name, &value, sizeof value));
}

}  // namespace

bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  // Written only on success, so a failed parse leaves the caller's variable as it was.
  address = parsed.s_addr;
  return true;
}

Result OpenTcpSocket() {
  return FromCall(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

Result SetReuseAddress(int fd) {
  return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

Result SetNoDelay(int fd) {
  return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// The address is already in network order, as ParseIPv4 gives it; only the port is converted here.
Result Bind(int fd, uint32_t address, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  return FromCall(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local));
}

Result Listen(int fd) {
  return FromCall(::listen(fd, SOMAXCONN));
}

Result LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  Result r = FromCall(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size));
  // getsockname gives 0 on success, which is replaced by the port.
  if (r.Ok()) r.value = ntohs(local.sin_port);
  return r;
}

Result LocalAddress(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  Result r = FromCall(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size));
  if (r.Ok()) r.value = static_cast<long>(ntohl(local.sin_addr.s_addr));
  return r;
}

Result Accept(int listenFd, Endpoint& peer) {
  sockaddr_in from{};
  socklen_t size = sizeof from;
  Result r = Retrying([&] {
    // accept4 overwrites the size, so each try starts again from the full one.
    size = sizeof from;
    return ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (!r.Ok()) return r;
  char text[INET_ADDRSTRLEN] = {};
  // The listener is IPv4, so the address always fits and always converts.
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  peer.address = text;
  peer.port = ntohs(from.sin_port);
  return r;
}

Result Receive(int fd, char* buffer, size_t size) {
  return Retrying([&] { return ::recv(fd, buffer, size, MSG_DONTWAIT); });
}

Result Send(int fd, const char* bytes, size_t size) {
  return Retrying([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

static_assert(kMostPiecesAtOnce <= IOV_MAX);

Result SendGather(int fd, const std::string_view* pieces, size_t count) {
  // Mostly one notice for each peer: a plain send spares the kernel the vector.
  if (count == 1) return Send(fd, pieces[0].data(), pieces[0].size());
  std::array<iovec, kMostPiecesAtOnce> iov;
  // Pieces past the limit are left out without an error; the caller learns what went from the byte
  // count.
  count = std::min(count, iov.size());
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  return Retrying([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

Result OpenPoller() {
  return FromCall(::epoll_create1(EPOLL_CLOEXEC));
}

// The two interests must differ: 0 to 1 adds the watch, 1 to 3 modifies it to both directions, 3
// to 0 deletes it. The tag comes back unchanged in ReadyNow, so what it points to must outlive the
// watch.
Result ChangeWatch(int pollFd, int fd, unsigned from, unsigned to, void* tag) {
  epoll_event event{};
  event.events = ((to & kReadable) ? EPOLLIN : 0u) | ((to & kWritable) ? EPOLLOUT : 0u);
  event.data.ptr = tag;
  const int op = from == kNothing ? EPOLL_CTL_ADD : to == kNothing ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  return FromCall(::epoll_ctl(pollFd, op, fd, &event));
}

Result ReadyNow(int pollFd, Readiness* ready, size_t capacity) {
  std::array<epoll_event, kMostReadyAtOnce> events;
  // A capacity of 200 is cut to 64; a capacity of 0 makes epoll_wait fail, as it needs room for at
  // least one event.
  const int most = static_cast<int>(std::min(capacity, events.size()));
  Result r = Retrying([&] { return ::epoll_wait(pollFd, events.data(), most, 0); });
  for (long i = 0; r.Ok() && i < r.value; ++i) {
    const epoll_event& e = events[static_cast<size_t>(i)];
    // Reported for a watched descriptor even when it was not asked for.
    const bool broken = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
    // A broken descriptor counts as ready both ways, so an owner waiting only to write still hears
    // of it.
    ready[i] = {e.data.ptr, broken || (e.events & EPOLLIN) != 0,
                broken || (e.events & EPOLLOUT) != 0};
  }
  return r;
}

Result OpenSpare() {
  return FromCall(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void Close(int fd) {
  // Never retried: on Linux the descriptor is gone even when close reports EINTR, and a retry
  // could close a descriptor that another part of the program has just been given.
  ::close(fd);
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

bool AcceptCanGoOn(int error) {
  // Linux hands the network errors of a pending connection to accept; they concern that
  // connection alone (accept(2)).
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    // Would-block and descriptor shortage land here too; they have their own predicates.
    default:
      return false;
  }
}

std::string ErrorText(int error) {
  const char* text = ::strerrordesc_np(error);
  // The lookup gives null for a number it does not know.
  return text ? text : "unknown error";
}

}  // namespace sockops
