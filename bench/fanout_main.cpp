// Fan-out load generator: drives the relay, a Redis server (pub/sub) or a NATS server (core
// NATS) with the same load and prints one JSON line per run.
//
//   fanout_load --target relay|redis|nats --port P [--publish-port Q] [--peers N] [--publishers P]
//               [--size BYTES] [--text hex|gbk]
//               [--window W [--gap S] | --rate MSGS_PER_S] [--seconds S] [--warmup S]
//               [--drain S] [--idle S] [--server-pid PID] [--label L] [--scenario S]
//   fanout_load --free-port LO HI      prints a port in [LO, HI) free on 127.0.0.1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "fanout_clock.h"
#include "fanout_load.h"
#include "fanout_options.h"

namespace {

int FreePort(int lo, int hi) {
  const int span = hi - lo;
  const int start =
      static_cast<int>(static_cast<unsigned>(fanout::NowNs() / 1000) % static_cast<unsigned>(span));
  for (int k = 0; k < span; ++k) {
    const int port = lo + (start + k) % span;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fanout;
  if (argc == 4 && std::string_view(argv[1]) == "--free-port") {
    double lo = 0, hi = 0;
    if (!ParseNumber(argv[2], 1, 65535, &lo) || !ParseNumber(argv[3], lo + 1, 65536, &hi))
      return Usage("bad port range");
    const int port = FreePort(static_cast<int>(lo), static_cast<int>(hi));
    if (port < 0) return 1;
    std::printf("%d\n", port);
    return 0;
  }

  Options o;
  if (const int status = ParseOptions(argc, argv, &o); status != 0) return status;

  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  TLoad load(o);
  return load.Run();
}
