// Load generator for a running relay: connects N game servers, then either stays idle for a
// while (to measure the relay's idle cost from outside) or sends broadcasts one at a time and
// measures how long each takes to reach every peer.
//
//   relay_load --port P [--peers N] [--idle SECONDS] [--broadcasts M] [--size BYTES]
//              [--gap-ms MS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the program on failure, so callers never get a bad descriptor; a failed socket() ends here
// too, since connect() refuses -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Nagle's algorithm could hold a small packet back until earlier data is acknowledged, and that
  // wait would be counted as delivery time.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 10086, peers = 100, broadcasts = 0, size = 64, gapMs = 5;
  double idle = 0;
  // Takes arguments in pairs: an unknown key is skipped with its value, and a last key without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      port = std::atoi(v);
    else if (k == "--peers")
      peers = std::atoi(v);
    else if (k == "--idle")
      idle = std::atof(v);
    else if (k == "--broadcasts")
      broadcasts = std::atoi(v);
    else if (k == "--size")
      size = std::atoi(v);
    else if (k == "--gap-ms")
      gapMs = std::atoi(v);
  }

  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) fds.push_back(Connect(port));
  // Let the relay admit everyone before anything is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("connected %d peers\n", peers);
  // Output to a pipe is buffered, so without the flush a script waiting for this line would not
  // see it before the idle time is over.
  std::fflush(stdout);

  if (idle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(idle));

  std::vector<double> first, last;
  // One reader per peer, kept across broadcasts, since a read may end in the middle of a packet.
  std::vector<TPacketReader> readers(fds.size());
  // The size counts the whole packet sent, 24 bytes of header and 6 of prefix included: 64 leaves
  // 34 bytes of text, and anything up to 30 leaves none.
  const std::string text(static_cast<size_t>(std::max(0, size - 30)), 'x');
  std::vector<char> buf(1 << 16);
  for (int b = 0; b < broadcasts; ++b) {
    const std::string packet = EncodeBroadcast("bench", std::string(6, '\0'), text);
    // Started after the packet is built but before send(), so the send itself is part of the time.
    const auto sent = Clock::now();
    if (send(fds[0], packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      std::perror("send");
      return 1;
    }
    std::vector<bool> got(fds.size(), false);
    // Counts the sender too: fds[0] has to get its own broadcast back before the round ends.
    size_t remaining = fds.size();
    double firstMs = -1, lastMs = 0;
    while (remaining > 0) {
      // Rebuilt each time with only the peers still waited for.
      std::vector<pollfd> ps;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!got[i]) ps.push_back({fds[i], POLLIN, 0});
      }
      // The 5 seconds start anew with each poll, so they limit the silence between arrivals, not
      // the whole broadcast.
      if (poll(ps.data(), ps.size(), 5000) <= 0) {
        std::fprintf(stderr, "broadcast %d: %zu peers got nothing in 5 s\n", b, remaining);
        return 1;
      }
      // Taken once per poll, before any read, so peers found ready together share one time and
      // reading from one does not add to the next.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      for (const pollfd& p : ps) {
        if (!(p.revents & POLLIN)) continue;
        // ps leaves out the peers already served, so a position in it is not the peer's number.
        const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
        const ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          std::fprintf(stderr, "peer %zu closed\n", i);
          return 1;
        }
        readers[i].Append(std::string_view(buf.data(), static_cast<size_t>(n)));
        // No whole packet yet means the peer stays in the poll list while its reader keeps the
        // part that came.
        if (readers[i].Next()) {
          got[i] = true;
          --remaining;
          // -1 marks that nobody has it yet; lastMs is overwritten by each arrival and ends as the
          // latest.
          if (firstMs < 0) firstMs = ms;
          lastMs = ms;
        }
      }
    }
    first.push_back(firstMs);
    last.push_back(lastMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  if (broadcasts > 0) {
    std::printf("broadcasts %d of %d bytes to %d peers\n", broadcasts, size, peers);
    std::printf("first peer: median %.3f ms, p99 %.3f ms\n", Percentile(first, 0.5),
                Percentile(first, 0.99));
    std::printf("all peers:  median %.3f ms, p99 %.3f ms\n", Percentile(last, 0.5),
                Percentile(last, 0.99));
  }
  for (const int fd : fds) close(fd);
  return 0;
}
