/*
 * Runs a relay in a temporary folder and plays both its operator and its peers. The constructor
 * writes the settings, starts the process and reads its log as far as the listening line, so that
 * what comes next is about peers. Admit, NextEntries and WaitForEntryStarting all draw on that one
 * log stream, and an entry read by one is gone for the others. Packets travel apart from the log,
 * over each GameServer's link, where Sync uses a marker broadcast to tell what came before it.
 */
#include "Relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "Ports.h"

using namespace std::chrono_literals;

const std::string kPrefix = "\x01\x02\x03\x04\x05\x06";
// The length is given because the block starts with a zero byte, at which a plain C string would
// end.
const std::string kDefaultShow("\x00\x0b\x0a\x00\x00\x00\x00", 7);
const std::string kJoined = "(127.0.0.1)连接成功...";

std::string Relayed(std::string_view inbound, std::string_view show, std::string_view text) {
  std::string out(inbound.substr(0, TPacketHeader::Size));
  // Length counts the body without the header and goes low byte first: 300 (0x012C) is written as
  // 0x2C, 0x01.
  const size_t length = show.size() + BroadcastPrefixSize + text.size();
  out[0] = static_cast<char>(length & 0xFF);
  out[1] = static_cast<char>(length >> 8);
  out.append(show);
  out.append(inbound.substr(TPacketHeader::Size, BroadcastPrefixSize));
  out.append(text);
  return out;
}

std::string HeaderOnly(uint16_t length, uint8_t ident) {
  TPacketHeader h;
  h.Length = length;
  h.NameLength = 1;
  h.Name[0] = 'X';
  h.Ident = ident;
  return h.Encoded();
}

std::string GameServer::NextPacket(Peer::Timeout timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes left by an earlier call are served first, and a packet cut off by the deadline stays
    // in pending for the next call.
    if (const size_t size = WholePacketSize(pending)) {
      std::string packet = pending.substr(0, size);
      pending.erase(0, size);
      return packet;
    }
    // At least the header, then the rest of the body it announces.
    size_t want = TPacketHeader::Size;
    // With a 24-byte header, 10 bytes pending ask for 14 more; a complete header announcing a body
    // of 100 then asks for 100.
    if (pending.size() >= want) want += TPacketHeader::Decode(pending.data()).Length;
    const auto left =
        std::chrono::duration_cast<Peer::Timeout>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return "";
    const std::string got = link.Receive(want - pending.size(), left);
    if (got.empty()) return "";
    pending += got;
  }
}

void GameServer::SendInPieces(std::string_view stream, const std::vector<size_t>& sizes) {
  // Without this the kernel may hold back small writes and join them into one segment.
  const int on = 1;
  ::setsockopt(link.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The sizes must include one above zero, or the loop cannot advance. Sizes {1, 3} cut 6 bytes
  // into 1, 3, 1 and 1.
  for (size_t i = 0; !stream.empty(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], stream.size());
    link.Send(stream.substr(0, n));
    stream.remove_prefix(n);
    std::this_thread::sleep_for(1ms);
  }
}

PeerOptions SmallWindow(int bytes) {
  PeerOptions options;
  options.receiveBuffer = bytes;
  return options;
}

std::string GbkLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return CodePage::FromUtf8(text);
}

std::string ManyWords(size_t count, const std::vector<std::string>& after) {
  std::string text;
  text.reserve(count * 10);
  char word[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(word, sizeof word, "w%07zu\r\n", i);
    text += word;
  }
  return text + GbkLines(after);
}

std::string LeftLine(uint16_t port) {
  return "(127.0.0.1:" + std::to_string(port) + ")断开连接...";
}

Relay::Relay(const Settings& settings) : port_(FreePort()), server_(dir_, RelayExecutable()) {
  std::vector<std::string> ini = {"[配置]", "端口=" + std::to_string(port_)};
  ini.insert(ini.end(), settings.ini.begin(), settings.ini.end());
  dir_.Write("跨服广播配置.ini", GbkLines(ini));
  if (!settings.whitelist.empty()) dir_.Write("跨服_IP白名单.txt", GbkLines(settings.whitelist));
  if (!settings.filters.empty()) dir_.Write("跨服_字符过滤.txt", GbkLines(settings.filters));
  server_.Start(settings.args);
  // A throw from here skips ~Relay, but server_ is already built and its destructor kills the
  // process.
  if (!server_.WaitForEntry("启动服务完成...")) {
    std::string said;
    for (const auto& line : server_.Lines()) said += line + "\n";
    throw std::runtime_error("the relay did not start:\n" + said + server_.Stderr());
  }
  // The line after it names the address and port held; the peers' lines come after that.
  if (!server_.WaitForEntry("监听 0.0.0.0:" + std::to_string(port_))) {
    throw std::runtime_error("the relay does not say where it listens");
  }
}

Relay::~Relay() {
  // Stop and Kill set the flag, so a relay the test ended itself is not stopped twice. A nullopt
  // from a Wait that timed out fails the check too.
  if (!stopped_) {
    EXPECT_EQ(Stop(), 0) << server_.Stderr();
  }
}

std::optional<int> Relay::Stop() {
  stopped_ = true;
  server_.Signal(SIGTERM);
  return server_.Wait();
}

void Relay::Kill() {
  stopped_ = true;
  server_.Signal(SIGKILL);
  server_.Wait();
}

GameServer Relay::Connect(const std::string& from) {
  PeerOptions options;
  options.localAddress = from;
  return GameServer(Peer(port_, options));
}

std::vector<GameServer> Relay::Admit(size_t n) {
  std::vector<GameServer> peers;
  for (size_t i = 0; i < n; ++i) peers.push_back(Connect());
  // The log must hold no unread entries before the call: a leftover line, such as an earlier
  // peer's leaving, would count as one of the n and throw.
  const auto entries = NextEntries(n);
  for (const auto& e : entries) {
    if (e != kJoined) throw std::runtime_error("not admitted: " + e);
  }
  if (entries.size() != n) throw std::runtime_error("peers not admitted in time");
  return peers;
}

std::vector<std::string> Relay::NextEntries(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> entries;
  while (entries.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const auto line = server_.NextLine(left);
    if (!line) break;
    entries.push_back(LogEntryOf(*line));
  }
  return entries;
}

std::optional<std::string> Relay::WaitForEntryStarting(const std::string& head,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Entries that do not match are dropped here, but stay in Server().Lines().
    for (const auto& e : NextEntries(1, left)) {
      if (e.rfind(head, 0) == 0) return e;
    }
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> Sync(GameServer& from,
                                           const std::vector<GameServer*>& readers) {
  // The counter lasts as long as the process, so calls do not share a marker text. The whole
  // packet is compared, so the relay must use the default display block and leave "sync 1"
  // unfiltered.
  static int round = 0;
  const std::string marker = EncodeBroadcast("M", kPrefix, "sync " + std::to_string(++round));
  const std::string relayed = Relayed(marker, kDefaultShow, "sync " + std::to_string(round));
  from.link.Send(marker);
  std::vector<std::vector<std::string>> before;
  for (GameServer* reader : readers) {
    before.emplace_back();
    for (;;) {
      std::string packet = reader->NextPacket();
      if (packet.empty()) throw std::runtime_error("the marker did not come back");
      if (packet == relayed) break;
      before.back().push_back(std::move(packet));
    }
  }
  return before;
}
