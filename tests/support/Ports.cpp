#include "Ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace {

// Whether nothing holds the port on any address: bound on all of them, without address reuse,
// so that a listener on one address or a connection that used the port lately also counts.
bool Unbound(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports below those the kernel hands out for outgoing connections and for binds to port 0:
// a port found free there stays free until the server meant for it binds it, whatever the
// other tests connect to meanwhile.
std::pair<uint16_t, uint16_t> QuietRange() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  if (low > 12000) return {10000, static_cast<uint16_t>(low - 1)};
  return {static_cast<uint16_t>(high < 65000 ? high + 1 : 1024), 65535};
}

// Tests run side by side in several processes: each port handed out is also claimed by a lock
// on a file of its own, held until this process ends, so that no other test process takes it.
bool Claim(uint16_t port) {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / "zorvan-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(d, ignored);
    std::filesystem::permissions(d, std::filesystem::perms::all, ignored);
    return d;
  }();
  const std::string file = (dir / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared folder to claim it in: free is the best there is
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it, until the process ends
}

}  // namespace

uint16_t FreePort() {
  static std::mutex lock;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::lock_guard<std::mutex> hold(lock);
  const auto [low, high] = QuietRange();
  std::uniform_int_distribution<unsigned> any(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(any(pick));
    if (Unbound(port) && Claim(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Close();
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  Close();
}

int LoopbackListener::Accept(std::chrono::milliseconds timeout, int flags) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, flags);
}

void LoopbackListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
