#include "app/SignalWatcher.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const auto byte = static_cast<unsigned char>(signal);
  // Async-signal-safe; a full pipe already holds a pending request.
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

}  // namespace

TSignalWatcher::TSignalWatcher(std::initializer_list<int> which) {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int s : which) sigaction(s, &sa, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TSignalWatcher::Drain);
}

TSignalWatcher::~TSignalWatcher() = default;

void TSignalWatcher::Drain() {
  unsigned char buf[16];
  for (;;) {
    const ssize_t n = read(signalPipe[0], buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) emit Raised(buf[i]);
  }
}

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // SIGHUP asks for a reload; one that comes before the loop can take it must not end the
  // process (its default), so it is dropped until the watcher catches it.
  std::signal(SIGHUP, SIG_IGN);
  // Neither means anything here; the watcher says so once the loop runs.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  // Left to adapt, the allocator would keep a slow peer's freed backlog in its heap after the
  // first; with a fixed threshold, buffers of a megabyte or more (a backlog near its bound)
  // come from the system and go back to it, while smaller ones (a read of 256 KiB) stay in the
  // heap, where they cost no fresh pages every time.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}
