// A channel's load for one relay: broadcasts of other relays published straight on the NATS
// server at a set rate, in the message format of the cluster link, while peers connected to the
// relay count what it delivers. What the relay does with a busy channel, its inbox and its
// loop, without a second relay and its game servers sharing the machine.
//
//   cluster_feed --nats-port P --relay-port R [--channel C] [--rate MSGS_PER_S] [--seconds S]
//                [--origins N] [--peers N] [--size BYTES] [--text hex|gbk]
//
// Prints one JSON line: messages published, deliveries due (messages times peers) and
// deliveries read within two seconds of the last message.
#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/ClusterWire.h"
#include "engine/Packet.h"
#include "fanout_clock.h"
#include "fanout_options.h"
#include "fanout_text.h"

namespace {

struct TFeed {
  int natsPort = 0;
  int relayPort = 0;
  std::string channel = "bench";
  double rate = 5000;
  double seconds = 10;
  int origins = 9;
  int peers = 10;
  int size = 64;
  fanout::TextKind text = fanout::TextKind::Gbk;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "cluster_feed: %s\n"
               "usage: cluster_feed --nats-port P --relay-port R [--channel C] [--rate N]\n"
               "                    [--seconds S] [--origins N] [--peers N] [--size BYTES]\n"
               "                    [--text hex|gbk]\n",
               why);
  return 2;
}

int Parse(int argc, char** argv, TFeed& f) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) return Usage("an option without its value");
    const char* v = argv[i + 1];
    double d = 0;
    const auto number = [&](double lo, double hi) { return fanout::ParseNumber(v, lo, hi, &d); };
    if (key == "--channel") {
      f.channel = v;
    } else if (key == "--text") {
      if (std::string_view(v) != "hex" && std::string_view(v) != "gbk") return Usage("--text");
      f.text = std::string_view(v) == "hex" ? fanout::TextKind::Hex : fanout::TextKind::Gbk;
    } else if (key == "--nats-port" && number(1, 65535)) {
      f.natsPort = static_cast<int>(d);
    } else if (key == "--relay-port" && number(1, 65535)) {
      f.relayPort = static_cast<int>(d);
    } else if (key == "--rate" && number(1, 1e6)) {
      f.rate = d;
    } else if (key == "--seconds" && number(0.1, 3600)) {
      f.seconds = d;
    } else if (key == "--origins" && number(1, 64)) {
      f.origins = static_cast<int>(d);
    } else if (key == "--peers" && number(0, 100)) {
      f.peers = static_cast<int>(d);
    } else if (key == "--size" && number(static_cast<double>(fanout::kTextHead), 4000)) {
      f.size = static_cast<int>(d);
    } else {
      return Usage(argv[i]);
    }
  }
  if (f.natsPort == 0 || (f.peers > 0 && f.relayPort == 0)) return Usage("ports missing");
  return 0;
}

int ConnectPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads every peer until told to stop, counting whole packets.
void ReadPeers(const std::vector<int>& fds, const std::atomic<bool>& stop,
               std::atomic<uint64_t>& packets) {
  std::vector<pollfd> polls;
  for (const int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<std::string> pending(fds.size());
  char buf[65536];
  while (!stop) {
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n <= 0) continue;
      std::string& p = pending[i];
      p.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      while (p.size() - at >= TPacketHeader::Size) {
        const size_t whole = TPacketHeader::Size + TPacketHeader::Decode(p.data() + at).Length;
        if (p.size() - at < whole) break;
        at += whole;
        ++packets;
      }
      p.erase(0, at);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TFeed f;
  if (const int status = Parse(argc, argv, f); status != 0) return status;

  std::vector<int> fds;
  for (int i = 0; i < f.peers; ++i) {
    const int fd = ConnectPeer(f.relayPort);
    if (fd < 0) return Usage("cannot connect a peer to the relay");
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> packets{0};
  std::thread reader(ReadPeers, std::cref(fds), std::cref(stop), std::ref(packets));

  natsConnection* nc = nullptr;
  const std::string url = "nats://127.0.0.1:" + std::to_string(f.natsPort);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    stop = true;
    reader.join();
    return Usage("cannot connect to the NATS server");
  }
  // The relay takes its peers in on its loop: a moment before anything is due to them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // One message per origin and game server, made once: only the sequence in the text changes.
  const std::string subject = "zorvan.broadcast." + f.channel;
  std::vector<std::string> messages;
  std::string text = fanout::MakeText(static_cast<size_t>(f.size), f.text);
  for (int o = 0; o < f.origins; ++o) {
    TPacketHeader header;
    const std::string name = "S" + std::to_string(o + 1);
    header.NameLength = static_cast<uint8_t>(name.size());
    std::memcpy(header.Name.data(), name.data(), name.size());
    header.Ident = IdentBroadcast;
    const std::string body = std::string(BroadcastPrefixSize, '\0') + text;
    header.Length = static_cast<uint16_t>(body.size());
    messages.push_back(ClusterWire::Encode("feed-" + std::to_string(o + 1), header, body));
  }
  const size_t textAt = messages[0].size() - text.size();

  const int64_t start = fanout::NowNs();
  const auto total = static_cast<uint64_t>(f.rate * f.seconds);
  uint64_t published = 0, failed = 0;
  while (published + failed < total) {
    const int64_t now = fanout::NowNs();
    const auto due = std::min<uint64_t>(
        total, static_cast<uint64_t>(static_cast<double>(now - start) * f.rate / 1e9) + 1);
    for (uint64_t k = published + failed; k < due; ++k) {
      std::string& m = messages[k % messages.size()];
      fanout::PutHex(m.data() + textAt + fanout::kSeqOff, k, 16);
      if (natsConnection_Publish(nc, subject.c_str(), m.data(), static_cast<int>(m.size())) ==
          NATS_OK) {
        ++published;
      } else {
        ++failed;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  natsConnection_FlushTimeout(nc, 5000);
  const double took = static_cast<double>(fanout::NowNs() - start) / 1e9;
  // What the relay still holds comes within a moment, or counts as not delivered.
  const uint64_t due = published * static_cast<uint64_t>(f.peers);
  for (int i = 0; i < 40 && packets < due; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  reader.join();
  for (const int fd : fds) ::close(fd);
  natsConnection_Destroy(nc);
  nats_Close();
  std::printf(
      "{\"published\":%llu,\"publish_failed\":%llu,\"seconds\":%.2f,\"rate\":%.0f,"
      "\"deliveries_due\":%llu,\"deliveries\":%llu}\n",
      static_cast<unsigned long long>(published), static_cast<unsigned long long>(failed), took,
      static_cast<double>(published) / took, static_cast<unsigned long long>(due),
      static_cast<unsigned long long>(packets.load()));
  return 0;
}
