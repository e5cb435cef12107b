#include "app/SystemdNotify.h"

#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "service/RelayService.h"

namespace {

constexpr int kStatusIntervalMs = 1000;

// $NOTIFY_SOCKET: a path, or an abstract name written with '@'. False for anything else.
bool ParseAddress(const char* text, sockaddr_un& address, socklen_t& length) {
  if (!text || (text[0] != '/' && text[0] != '@')) return false;
  const size_t size = std::strlen(text);
  if (size < 2 || size >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text, size);
  if (text[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  return true;
}

// The watchdog's interval asked for, if it is asked of this process.
std::chrono::microseconds WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(getpid())) return {};
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  if (*end != '\0' || value == 0) return {};
  return std::chrono::microseconds(value);
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

TSystemdNotify::TSystemdNotify(TRelayService& service) : service_(service) {
  if (!ParseAddress(std::getenv("NOTIFY_SOCKET"), address_, addressLength_)) return;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;

  connect(&service_, &TRelayService::StateChanged, this, &TSystemdNotify::StateChanged);
  connect(&service_, &TRelayService::ReloadStarted, this, &TSystemdNotify::ReloadStarted);
  connect(&service_, &TRelayService::Reloaded, this, &TSystemdNotify::Reloaded);
  connect(&service_, &TRelayService::ConnectionCountChanged, this, [this] {
    if (ready_ && !stopping_ && !status_.isActive()) status_.start();
  });
  status_.setSingleShot(true);
  status_.setInterval(kStatusIntervalMs);
  connect(&status_, &QTimer::timeout, this, [this] { Send("STATUS=" + StatusLine()); });
  // However the program ends (a window closed, a failed start), the manager hears it first.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &TSystemdNotify::Stopping);
  }

  // Half the manager's timeout, as sd_watchdog_enabled(3) advises: one late turn is no death.
  if (const auto interval = WatchdogInterval(); interval.count() > 0) {
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
    watchdog_.setInterval(std::max<int>(1, static_cast<int>(half.count())));
    connect(&watchdog_, &QTimer::timeout, this, [this] { Send("WATCHDOG=1"); });
    watchdog_.start();
  }
}

TSystemdNotify::~TSystemdNotify() {
  if (fd_ >= 0) close(fd_);
}

void TSystemdNotify::Stopping() {
  if (!Enabled() || stopping_) return;
  stopping_ = true;
  status_.stop();
  Send("STOPPING=1");
}

void TSystemdNotify::StateChanged() {
  if (stopping_) return;
  if (service_.Running()) {
    // The listener holds its port (and the status page, when asked for, opened before the
    // start): game servers can connect from now on.
    ready_ = true;
    Send("READY=1\nSTATUS=" + StatusLine());
  } else {
    ready_ = false;
    Send("STATUS=" + StatusLine());
  }
}

void TSystemdNotify::ReloadStarted() {
  if (!ready_ || stopping_) return;
  reloading_ = true;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

void TSystemdNotify::Reloaded(bool ok) {
  if (!reloading_ || stopping_) return;
  reloading_ = false;
  // A reload that failed keeps every setting in force: the relay serves as before.
  Send("READY=1\nSTATUS=" + (ok ? StatusLine() : StatusLine() + "，重新加载配置失败"));
}

std::string TSystemdNotify::StatusLine() const {
  if (!service_.Running()) return "服务已停止";
  return "监听端口 " + std::to_string(service_.ListeningPort()) + "，游戏服务器 " +
         std::to_string(service_.ConnectionCount()) + " 个";
}

void TSystemdNotify::Send(const std::string& message) {
  if (fd_ < 0) return;
  ssize_t sent;
  do {
    sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  } while (sent < 0 && errno == EINTR);
}
