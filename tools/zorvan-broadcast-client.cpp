// A command-line game server for operators and integrators: sends one broadcast to a relay,
// or watches what the relay sends.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BroadcastWire.h"
#include "CodePage.h"

namespace {

const char* kUsage =
    "usage:\n"
    "  zorvan-broadcast-client send HOST PORT NAME TEXT [--prefix HEX12] [--no-wait]\n"
    "                                                    [--timeout SECONDS]\n"
    "      Sends one broadcast from NAME (at most 20 GBK bytes) with TEXT, both converted\n"
    "      from UTF-8 to GBK; the 6 prefix bytes are zeros unless given as 12 hex digits.\n"
    "      Waits for the relay to send it back (the sender receives its own broadcast)\n"
    "      and prints it as the relay framed it; exits 1 when it does not come within the\n"
    "      timeout (default 5 s) or the relay closes the connection.\n"
    "  zorvan-broadcast-client watch HOST PORT [--count N] [--timeout SECONDS]\n"
    "      Connects and prints every broadcast the relay sends, one line each:\n"
    "      name=.. pos=.. font=.. line=.. x=.. y=.. prefix=.. text=..\n"
    "      Stops after N broadcasts or when no broadcast has come for the timeout, if given.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "zorvan-broadcast-client: %s\n", message.c_str());
  return 2;
}

int ConnectTo(const std::string& host, const std::string& port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class ReadResult { Packet, Closed, Timeout };

// Waits for the next whole packet; timeoutMs < 0 waits forever.
ReadResult ReadPacket(int fd, TPacketReader& reader, int timeoutMs,
                      std::pair<TPacketHeader, std::string>& packet) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto next = reader.Next()) {
      packet = std::move(*next);
      return ReadResult::Packet;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (wait <= 0) return ReadResult::Timeout;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadResult::Timeout;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::Closed;
    reader.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

void PrintPacket(const std::pair<TPacketHeader, std::string>& packet) {
  if (packet.first.Ident == IdentBroadcast) {
    if (auto b = DecodeRelayed(packet.first, packet.second)) {
      std::printf("%s\n", FormatRelayed(*b).c_str());
      std::fflush(stdout);
      return;
    }
  }
  std::printf("ident=%d length=%u body=%s\n", packet.first.Ident, packet.first.Length,
              ToHex(packet.second).c_str());
  std::fflush(stdout);
}

// Waits for the relay to send our own broadcast back (same name and prefix; other peers'
// broadcasts may come first) and prints it. 0 when it came.
int AwaitEcho(int fd, const std::string& sent, int timeoutMs) {
  const TPacketHeader ours = TPacketHeader::Decode(sent.data());
  const std::string_view ourPrefix(sent.data() + TPacketHeader::Size, BroadcastPrefixSize);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  TPacketReader reader;
  std::pair<TPacketHeader, std::string> packet;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    switch (ReadPacket(fd, reader, std::max<int>(0, static_cast<int>(left.count())), packet)) {
      case ReadResult::Packet:
        if (const auto b = DecodeRelayed(packet.first, packet.second);
            b && packet.first.Ident == IdentBroadcast && b->Header.NameText() == ours.NameText() &&
            b->Prefix == ourPrefix) {
          PrintPacket(packet);
          return 0;
        }
        break;
      case ReadResult::Closed:
        std::fprintf(stderr,
                     "zorvan-broadcast-client: the relay closed the connection (is this "
                     "address on its whitelist, and is its service running?)\n");
        return 1;
      case ReadResult::Timeout:
        std::fprintf(stderr, "zorvan-broadcast-client: nothing came back in time\n");
        return 1;
    }
  }
}

int Send(const std::vector<std::string>& args) {
  if (args.size() < 4) return Fail("send needs HOST PORT NAME TEXT\n" + std::string(kUsage));
  std::string prefix(BroadcastPrefixSize, '\0');
  bool wait = true;
  int timeoutMs = 5000;
  for (size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--prefix" && i + 1 < args.size()) {
      auto parsed = ParseHexPrefix(args[++i]);
      if (!parsed) return Fail("--prefix takes 12 hexadecimal digits");
      prefix = *parsed;
    } else if (args[i] == "--no-wait") {
      wait = false;
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      timeoutMs = static_cast<int>(std::atof(args[++i].c_str()) * 1000);
    } else {
      return Fail("unknown option " + args[i]);
    }
  }
  std::string error;
  const int fd = ConnectTo(args[0], args[1], error);
  if (fd < 0) return Fail(error);
  const std::string packet =
      EncodeBroadcast(CodePage::FromUtf8(args[2]), prefix, CodePage::FromUtf8(args[3]));
  if (!SendAll(fd, packet)) {
    close(fd);
    return Fail(std::string("send: ") + std::strerror(errno));
  }
  const int status = wait ? AwaitEcho(fd, packet, timeoutMs) : 0;
  close(fd);
  return status;
}

int Watch(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("watch needs HOST PORT\n" + std::string(kUsage));
  long count = -1;
  int timeoutMs = -1;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      count = std::atol(args[++i].c_str());
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      timeoutMs = static_cast<int>(std::atof(args[++i].c_str()) * 1000);
    } else {
      return Fail("unknown option " + args[i]);
    }
  }
  std::string error;
  const int fd = ConnectTo(args[0], args[1], error);
  if (fd < 0) return Fail(error);
  TPacketReader reader;
  std::pair<TPacketHeader, std::string> packet;
  int status = 0;
  for (long seen = 0; count < 0 || seen < count; ++seen) {
    const ReadResult r = ReadPacket(fd, reader, timeoutMs, packet);
    if (r == ReadResult::Timeout) break;
    if (r == ReadResult::Closed) {
      std::fprintf(stderr, "zorvan-broadcast-client: the relay closed the connection\n");
      status = 1;
      break;
    }
    PrintPacket(packet);
  }
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "send") return Send(args);
  if (command == "watch") return Watch(args);
  return Fail("unknown command " + command + "\n" + kUsage);
}
