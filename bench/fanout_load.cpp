// Fan-out load generator: drives the relay or a Redis server (pub/sub) with the same load and
// prints one JSON line per run. One epoll thread, non-blocking sockets.
//
// relay: N peers connect; peers 0..P-1 also publish. Every peer gets every broadcast.
//   With --publish-port, the P publishers are P more peers of another relay (joined to the
//   first through a cluster): what crosses from one relay to the other is measured.
// redis: N connections SUBSCRIBE to one channel; P more connections PUBLISH to it.
// Either way a message is due N deliveries.
//
// A message's text is lowercase hex only (the relay's word filter must leave it alone):
//   [0,16) sequence number of its sender   [16,20) sender   [20,36) send time, CLOCK_MONOTONIC ns
//   [36,size) filler, the same for every message
//
//   fanout_load --target relay|redis --port P [--publish-port Q] [--peers N] [--publishers P]
//               [--size BYTES]
//               [--window W [--gap S] | --rate MSGS_PER_S] [--seconds S] [--warmup S]
//               [--drain S] [--idle S] [--server-pid PID] [--label L] [--scenario S]
//   fanout_load --free-port LO HI      prints a port in [LO, HI) free on 127.0.0.1
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Packet.h"

namespace {

constexpr size_t kSeqOff = 0, kSenderOff = 16, kTimeOff = 20, kTextHead = 36;
constexpr uint16_t kSyncSender = 0xFFFF;
// Whole relay frames fit (24 + 65535), and so does any reply we accept from Redis.
constexpr size_t kInCapacity = 256 * 1024;
constexpr int64_t kMaxBulk = 128 * 1024;
// A publisher this far behind skips a fixed-rate tick instead of queueing without end.
constexpr size_t kMaxOutBacklog = 4 * 1024 * 1024;
constexpr int64_t kNsPerS = 1'000'000'000;

volatile std::sig_atomic_t gStop = 0;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

int64_t CpuSelfNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// CPU time of every thread of pid; -1 when the process is gone. schedstat has nanoseconds;
// /proc/<pid>/stat (clock ticks) is the fallback for kernels without it.
int64_t CpuOfPidNs(pid_t pid) {
  if (pid <= 0) return -1;
  const std::string base = "/proc/" + std::to_string(pid);
  int64_t sum = 0;
  bool any = false;
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (FILE* f = std::fopen((base + "/task/" + e->d_name + "/schedstat").c_str(), "r")) {
        long long ns = 0;
        if (std::fscanf(f, "%lld", &ns) == 1) {
          sum += ns;
          any = true;
        }
        std::fclose(f);
      }
    }
    closedir(d);
  }
  if (any) return sum;
  FILE* f = std::fopen((base + "/stat").c_str(), "r");
  if (!f) return -1;
  char line[1024];
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return -1;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(line, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2)
    return -1;
  return static_cast<int64_t>((utime + stime) * (kNsPerS / sysconf(_SC_CLK_TCK)));
}

void PutHex(char* p, uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, v >>= 4) p[i] = kDigits[v & 0xF];
}

std::optional<uint64_t> ParseHex(const char* p, int digits) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Log-linear histogram of nanoseconds: exact below 128, then 64 steps per power of two
// (under 1.6 % error), so millions of deliveries cost a few kilobytes.
class THistogram {
 public:
  void Add(uint64_t v) {
    ++counts_[Bucket(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  uint64_t Count() const { return total_; }
  uint64_t Max() const { return max_; }
  // Value at quantile q (0..1): the middle of the bucket holding it.
  uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    const auto rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total_) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Middle(i), max_);
    }
    return max_;
  }

 private:
  static size_t Bucket(uint64_t v) {
    if (v < 128) return v;
    const int msb = 63 - std::countl_zero(v);
    const int shift = msb - 6;
    return 128 + static_cast<size_t>(msb - 7) * 64 + ((v >> shift) - 64);
  }
  static uint64_t Middle(size_t i) {
    if (i < 128) return i;
    const size_t msb = (i - 128) / 64 + 7;
    const size_t shift = msb - 6;
    const uint64_t sub = (i - 128) % 64 + 64;
    return (sub << shift) + (uint64_t{1} << shift) / 2;
  }

  std::array<uint64_t, 128 + 57 * 64> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

enum class Target { Relay, Redis };

struct Options {
  Target target = Target::Relay;
  std::string host = "127.0.0.1";
  int port = 0;
  int publishPort = 0;  // relay: the publishers' relay, when not the receivers' own
  int peers = 100;
  int publishers = 1;
  int size = 64;
  int window = 32;
  double rate = 0;  // messages per second; 0: as fast as the window allows
  double seconds = 5;
  double warmup = 1;
  double drain = 2;
  double setupTimeout = 10;
  // A message still short of deliveries after this long leaves the window (its missing
  // deliveries end up as lost), so one loss does not stall a max-rate run.
  double msgTimeout = 1;
  double stall = 3;  // no delivery for this long while messages are due ends the run
  // Max rate only: a pause after each message leaves the window; with a window of 1 this
  // measures broadcasts one at a time, none queued behind another.
  double gap = 0;
  double idle = 0;  // > 0: connect, set up, then only measure the server's idle CPU
  pid_t serverPid = 0;
  std::string label = "run";
  std::string scenario = "-";
  std::string channel = "zv-fanout";
};

struct TMessage {
  int64_t sentNs = 0;
  uint32_t remaining = 0;
  bool measured = false;
  bool inWindow = false;
};

struct TConn {
  int fd = -1;
  bool open = false;
  bool receiver = false;
  int publisher = -1;
  bool synced = false;
  bool subscribed = false;
  std::vector<char> in;
  size_t inLen = 0;
  std::string out;
  size_t outOff = 0;
  bool wantOut = false;
  std::vector<uint64_t> nextSeq;  // per sender: a lower sequence number is a duplicate
};

struct TPublisher {
  size_t conn = 0;
  std::string packet;  // template: header (relay) or PUBLISH command (redis) around the text
  size_t textOff = 0;
  size_t prefixOff = 0;         // relay only
  std::array<char, 21> name{};  // relay: name length byte + 20 name bytes, as sent
  uint64_t sent = 0;
};

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class TLoad {
 public:
  explicit TLoad(const Options& o) : o_(o) {}
  int Run();

 private:
  enum class Phase { Setup, Warmup, Measure, Drain, Done };

  bool ConnectAll(std::string* error);
  void Watch(size_t i, bool out);
  void Close(size_t i, bool byServer);
  void Flush(size_t i);
  void Read(size_t i);
  size_t ParseRelay(size_t i, const char* p, size_t n, int64_t now);
  size_t ParseRedis(size_t i, const char* p, size_t n, int64_t now);
  void OnText(size_t i, const char* text, const char* name, const char* prefix, int64_t now);
  void Send(size_t pub, bool sync);
  void Pump(int64_t now);
  void ExpireOld(int64_t now);
  void Loop();
  void SetPhase(Phase p, int64_t now);
  void Report(const std::string& error);
  size_t Receivers() const { return static_cast<size_t>(o_.peers); }
  // Publishers have connections of their own, not among the receivers.
  bool SeparatePublishers() const { return o_.target == Target::Redis || o_.publishPort != 0; }
  double Elapsed() const { return static_cast<double>(measureEnd_ - measureStart_) / 1e9; }

  Options o_;
  int ep_ = -1;
  int timer_ = -1;
  std::vector<TConn> conns_;
  std::vector<TPublisher> pubs_;
  std::vector<std::vector<TMessage>> msgs_;          // [publisher][sequence number]
  std::deque<std::pair<uint16_t, uint64_t>> order_;  // messages in the window, oldest first
  std::string filler_;
  std::string channelBulk_;  // "$<len>\r\n<channel>\r\n"

  Phase phase_ = Phase::Setup;
  int64_t phaseEnd_ = 0;
  int64_t nextSync_ = 0;
  uint64_t syncSeq_ = 0;
  size_t synced_ = 0;
  size_t nextPub_ = 0;
  int64_t gapUntil_ = 0;
  size_t inflight_ = 0;
  size_t measuredDue_ = 0;  // measured messages still short of deliveries
  int64_t lastProgress_ = 0;
  int64_t measureStart_ = 0, measureEnd_ = 0;
  int64_t serverCpu0_ = -1, serverCpu1_ = -1, selfCpu0_ = 0, selfCpu1_ = 0;
  bool stalled_ = false;
  std::string error_;

  uint64_t messages_ = 0;            // sent in the measured phase
  uint64_t deliveriesInWindow_ = 0;  // received in the measured phase
  uint64_t malformed_ = 0, disconnects_ = 0, expired_ = 0, unsent_ = 0;
  THistogram latency_;    // each delivery of a measured message
  THistogram firstPeer_;  // a measured message's first delivery
  THistogram allPeers_;   // a measured message's last delivery
};

bool TLoad::ConnectAll(std::string* error) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o_.port));
  if (inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr) != 1) {
    *error = "bad --host";
    return false;
  }
  const size_t total =
      Receivers() + (SeparatePublishers() ? static_cast<size_t>(o_.publishers) : 0);
  conns_.resize(total);
  for (size_t i = 0; i < total; ++i) {
    TConn& c = conns_[i];
    a.sin_port = htons(
        static_cast<uint16_t>(i >= Receivers() && o_.publishPort != 0 ? o_.publishPort : o_.port));
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    const timeval tv{2, 0};  // bounds connect()
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      *error = "connect " + std::to_string(i) + ": " + std::strerror(errno);
      close(c.fd);
      c.fd = -1;
      return false;
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    c.open = true;
    c.receiver = i < Receivers();
    c.in.resize(kInCapacity);
    c.nextSeq.assign(static_cast<size_t>(o_.publishers), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  return true;
}

void TLoad::Watch(size_t i, bool out) {
  TConn& c = conns_[i];
  if (c.wantOut == out || !c.open) return;
  c.wantOut = out;
  epoll_event ev{};
  ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  ev.data.u64 = i;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void TLoad::Close(size_t i, bool byServer) {
  TConn& c = conns_[i];
  if (!c.open) return;
  c.open = false;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  if (byServer) ++disconnects_;
  if (phase_ == Phase::Setup && error_.empty())
    error_ = "connection " + std::to_string(i) + " lost while setting up";
}

void TLoad::Flush(size_t i) {
  TConn& c = conns_[i];
  while (c.open && c.outOff < c.out.size()) {
    const ssize_t n =
        send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outOff += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      Close(i, true);
      return;
    }
  }
  if (c.outOff == c.out.size()) {
    c.out.clear();
    c.outOff = 0;
  } else if (c.outOff > (1u << 20)) {
    c.out.erase(0, c.outOff);
    c.outOff = 0;
  }
  Watch(i, !c.out.empty());
}

void TLoad::Read(size_t i) {
  TConn& c = conns_[i];
  if (c.inLen == c.in.size()) {  // cannot happen with the bounds above; never spin on it
    ++malformed_;
    Close(i, false);
    return;
  }
  const ssize_t n = recv(c.fd, c.in.data() + c.inLen, c.in.size() - c.inLen, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Close(i, true);
    return;
  }
  if (n < 0) return;
  const int64_t now = NowNs();
  c.inLen += static_cast<size_t>(n);
  const size_t used = o_.target == Target::Relay ? ParseRelay(i, c.in.data(), c.inLen, now)
                                                 : ParseRedis(i, c.in.data(), c.inLen, now);
  if (!c.open) return;
  std::memmove(c.in.data(), c.in.data() + used, c.inLen - used);
  c.inLen -= used;
}

size_t TLoad::ParseRelay(size_t i, const char* p, size_t n, int64_t now) {
  const size_t expectLength = OutboundTextOffset + static_cast<size_t>(o_.size);
  size_t pos = 0;
  while (n - pos >= TPacketHeader::Size) {
    const TPacketHeader h = TPacketHeader::Decode(p + pos);
    const size_t whole = TPacketHeader::Size + h.Length;
    if (n - pos < whole) break;
    const char* body = p + pos + TPacketHeader::Size;
    if (!conns_[i].receiver) {
      // A publisher on another relay gets its relay's copies back: not what is measured.
    } else if (h.Ident != IdentBroadcast || h.Length != expectLength)
      ++malformed_;
    else
      OnText(i, body + OutboundTextOffset, p + pos + 2, body + TShowSettings::Size, now);
    pos += whole;
  }
  return pos;
}

// Reads "<integer>\r\n" at p; the bytes used, 0 when it has not all come, -1 when it is wrong.
int ReadInteger(const char* p, const char* end, int64_t* v) {
  int64_t x = 0;
  bool negative = false;
  const char* q = p;
  if (q < end && *q == '-') {
    negative = true;
    ++q;
  }
  const char* digits = q;
  while (q < end && *q >= '0' && *q <= '9' && q - digits < 18) x = x * 10 + (*q++ - '0');
  if (q == end) return 0;
  if (q == digits || *q != '\r') return -1;
  if (q + 1 == end) return 0;
  if (q[1] != '\n') return -1;
  *v = negative ? -x : x;
  return static_cast<int>(q + 2 - p);
}

size_t TLoad::ParseRedis(size_t i, const char* p, size_t n, int64_t now) {
  TConn& c = conns_[i];
  const char* const end = p + n;
  size_t pos = 0;
  auto bad = [&] {
    ++malformed_;
    Close(i, false);  // no way to find the next reply
    return pos;
  };
  while (pos < n) {
    const char* q = p + pos;
    int64_t v = 0;
    if (!c.receiver) {
      // A publisher hears only PUBLISH replies: ":<subscribers>\r\n" or "-<error>\r\n".
      if (*q == ':') {
        const int used = ReadInteger(q + 1, end, &v);
        if (used < 0) return bad();
        if (used == 0) break;
        pos += 1 + static_cast<size_t>(used);
      } else if (*q == '-') {
        const void* eol = std::memchr(q, '\n', static_cast<size_t>(end - q));
        if (!eol) {
          if (n - pos > 4096) return bad();
          break;
        }
        ++malformed_;
        pos = static_cast<size_t>(static_cast<const char*>(eol) - p) + 1;
      } else {
        return bad();
      }
      continue;
    }
    // A subscriber hears arrays: ["subscribe", channel, count] and ["message", channel, payload].
    if (*q != '*') return bad();
    const int head = ReadInteger(q + 1, end, &v);
    if (head < 0 || (head > 0 && v != 3)) return bad();
    if (head == 0) break;
    const char* r = q + 1 + head;
    std::array<std::string_view, 3> bulk;
    int64_t count = -1;
    bool whole = true;
    for (int k = 0; k < 3 && whole; ++k) {
      if (r == end) {
        whole = false;
        break;
      }
      const char kind = *r;
      if (kind != '$' && kind != ':') return bad();
      const int used = ReadInteger(r + 1, end, &v);
      if (used < 0) return bad();
      if (used == 0) {
        whole = false;
        break;
      }
      r += 1 + used;
      if (kind == ':') {
        count = v;
        continue;
      }
      if (v < 0 || v > kMaxBulk) return bad();
      if (end - r < v + 2) {
        whole = false;
        break;
      }
      if (r[v] != '\r' || r[v + 1] != '\n') return bad();
      bulk[static_cast<size_t>(k)] = std::string_view(r, static_cast<size_t>(v));
      r += v + 2;
    }
    if (!whole) break;
    pos = static_cast<size_t>(r - p);
    if (bulk[1] != o_.channel) {
      ++malformed_;
    } else if (bulk[0] == "message") {
      if (bulk[2].size() != static_cast<size_t>(o_.size))
        ++malformed_;
      else
        OnText(i, bulk[2].data(), nullptr, nullptr, now);
    } else if (bulk[0] == "subscribe" && count >= 0) {
      c.subscribed = true;
    } else {
      ++malformed_;
    }
  }
  return c.open ? pos : 0;
}

// One delivery to connection i: checks it against what was sent and counts it.
void TLoad::OnText(size_t i, const char* text, const char* name, const char* prefix, int64_t now) {
  TConn& c = conns_[i];
  const auto seq = ParseHex(text + kSeqOff, 16);
  const auto sender = ParseHex(text + kSenderOff, 4);
  const auto sent = ParseHex(text + kTimeOff, 16);
  if (!seq || !sender || !sent ||
      std::memcmp(text + kTextHead, filler_.data() + kTextHead, filler_.size() - kTextHead) != 0) {
    ++malformed_;
    return;
  }
  if (*sender == kSyncSender) {
    if (!c.synced && c.receiver) {
      c.synced = true;
      ++synced_;
    }
    return;
  }
  if (*sender >= pubs_.size() || *seq >= msgs_[*sender].size()) {
    ++malformed_;
    return;
  }
  const TPublisher& pub = pubs_[*sender];
  TMessage& m = msgs_[*sender][*seq];
  bool ok =
      static_cast<int64_t>(*sent) == m.sentNs && *seq >= c.nextSeq[*sender] && m.remaining > 0;
  if (ok && name) ok = std::memcmp(name, pub.name.data(), pub.name.size()) == 0;
  if (ok && prefix) {
    char expect[BroadcastPrefixSize];
    for (int b = 0; b < 4; ++b) expect[b] = static_cast<char>(*seq >> (8 * b));
    expect[4] = static_cast<char>(*sender);
    expect[5] = static_cast<char>(*sender >> 8);
    ok = std::memcmp(prefix, expect, sizeof expect) == 0;
  }
  if (!ok) {
    ++malformed_;
    return;
  }
  c.nextSeq[*sender] = *seq + 1;
  lastProgress_ = now;
  if (phase_ == Phase::Measure) ++deliveriesInWindow_;
  const auto took = static_cast<uint64_t>(std::max<int64_t>(0, now - m.sentNs));
  if (m.measured) {
    latency_.Add(took);
    if (m.remaining == Receivers()) firstPeer_.Add(took);
  }
  if (--m.remaining > 0) return;
  if (m.inWindow) {
    m.inWindow = false;
    --inflight_;
    gapUntil_ = now + static_cast<int64_t>(o_.gap * 1e9);
  }
  if (m.measured) {
    allPeers_.Add(took);
    --measuredDue_;
  }
}

void TLoad::Send(size_t p, bool sync) {
  TPublisher& pub = pubs_[p];
  TConn& c = conns_[pub.conn];
  if (!c.open) return;
  const uint64_t seq = sync ? syncSeq_++ : pub.sent;
  const uint16_t sender = sync ? kSyncSender : static_cast<uint16_t>(p);
  const int64_t now = NowNs();
  const size_t at = c.out.size();
  c.out += pub.packet;
  char* text = c.out.data() + at + pub.textOff;
  PutHex(text + kSeqOff, seq, 16);
  PutHex(text + kSenderOff, sender, 4);
  PutHex(text + kTimeOff, static_cast<uint64_t>(now), 16);
  if (o_.target == Target::Relay) {
    char* prefix = c.out.data() + at + pub.prefixOff;
    for (int b = 0; b < 4; ++b) prefix[b] = static_cast<char>(seq >> (8 * b));
    prefix[4] = static_cast<char>(sender);
    prefix[5] = static_cast<char>(sender >> 8);
  }
  if (!sync) {
    TMessage m;
    m.sentNs = now;
    m.remaining = static_cast<uint32_t>(Receivers());
    m.measured = phase_ == Phase::Measure;
    m.inWindow = true;
    msgs_[p].push_back(m);
    ++pub.sent;
    ++inflight_;
    order_.emplace_back(static_cast<uint16_t>(p), seq);
    if (m.measured) {
      ++messages_;
      ++measuredDue_;
    }
  }
  Flush(pub.conn);
}

// Max rate: keep the window full, publishers taking turns.
void TLoad::Pump(int64_t now) {
  if (o_.rate > 0 || (phase_ != Phase::Warmup && phase_ != Phase::Measure)) return;
  if (now < gapUntil_) return;
  size_t tries = 0;
  while (inflight_ < static_cast<size_t>(o_.window) && tries < pubs_.size()) {
    const size_t p = nextPub_;
    nextPub_ = (nextPub_ + 1) % pubs_.size();
    if (!conns_[pubs_[p].conn].open) {
      ++tries;
      continue;
    }
    tries = 0;
    Send(p, false);
  }
}

void TLoad::ExpireOld(int64_t now) {
  const auto timeout = static_cast<int64_t>(o_.msgTimeout * 1e9);
  while (!order_.empty()) {
    TMessage& m = msgs_[order_.front().first][order_.front().second];
    if (m.inWindow && now - m.sentNs < timeout) break;
    if (m.inWindow) {
      m.inWindow = false;
      --inflight_;
      ++expired_;
      gapUntil_ = now + static_cast<int64_t>(o_.gap * 1e9);
    }
    order_.pop_front();
  }
}

void TLoad::SetPhase(Phase p, int64_t now) {
  phase_ = p;
  lastProgress_ = now;
  switch (p) {
    case Phase::Warmup:
      phaseEnd_ = now + static_cast<int64_t>(o_.warmup * 1e9);
      break;
    case Phase::Measure:
      measureStart_ = now;
      serverCpu0_ = CpuOfPidNs(o_.serverPid);
      selfCpu0_ = CpuSelfNs();
      phaseEnd_ = now + static_cast<int64_t>((o_.idle > 0 ? o_.idle : o_.seconds) * 1e9);
      break;
    case Phase::Drain:
    case Phase::Done:
      if (measureEnd_ == 0 && measureStart_ != 0) {
        measureEnd_ = now;
        serverCpu1_ = CpuOfPidNs(o_.serverPid);
        selfCpu1_ = CpuSelfNs();
      }
      phaseEnd_ = now + static_cast<int64_t>(o_.drain * 1e9);
      break;
    case Phase::Setup:
      break;
  }
  if (o_.rate > 0 && o_.idle <= 0 && p == Phase::Warmup) {
    const auto period = std::max<int64_t>(1000, static_cast<int64_t>(1e9 / o_.rate));
    itimerspec its{};
    its.it_interval = {static_cast<time_t>(period / kNsPerS), static_cast<long>(period % kNsPerS)};
    its.it_value = its.it_interval;
    timerfd_settime(timer_, 0, &its, nullptr);
  }
  if (p == Phase::Drain || p == Phase::Done) {
    const itimerspec off{};
    timerfd_settime(timer_, 0, &off, nullptr);
  }
}

void TLoad::Loop() {
  const size_t timerKey = conns_.size();
  std::array<epoll_event, 256> events;
  while (phase_ != Phase::Done) {
    int64_t now = NowNs();
    if (gStop) {
      if (error_.empty()) error_ = "interrupted";
      SetPhase(Phase::Done, now);
      break;
    }
    switch (phase_) {
      case Phase::Setup:
        if (!error_.empty() || now >= phaseEnd_) {
          if (error_.empty())
            error_ = std::to_string(Receivers() - synced_) + " of " + std::to_string(Receivers()) +
                     " receivers got nothing while setting up";
          SetPhase(Phase::Done, now);
          continue;
        }
        if (synced_ == Receivers()) {
          SetPhase(o_.warmup > 0 ? Phase::Warmup : Phase::Measure, now);
          break;
        }
        if (now >= nextSync_) {
          // Until every receiver has had one: the relay admits a connection some time after
          // accepting it, and Redis subscribes some time after SUBSCRIBE is sent.
          if (conns_[pubs_[0].conn].out.empty()) Send(0, true);
          nextSync_ = now + 20'000'000;
        }
        break;
      case Phase::Warmup:
        if (now >= phaseEnd_) SetPhase(Phase::Measure, now);
        break;
      case Phase::Measure:
        if (now >= phaseEnd_) SetPhase(o_.idle > 0 ? Phase::Done : Phase::Drain, now);
        break;
      case Phase::Drain:
        if (measuredDue_ == 0 || now >= phaseEnd_) SetPhase(Phase::Done, now);
        break;
      case Phase::Done:
        break;
    }
    if (phase_ == Phase::Done) break;
    if (o_.idle <= 0 && (phase_ == Phase::Warmup || phase_ == Phase::Measure)) {
      ExpireOld(now);
      const bool due = inflight_ > 0 || measuredDue_ > 0;
      if (due && now - lastProgress_ > static_cast<int64_t>(o_.stall * 1e9)) {
        stalled_ = true;
        SetPhase(Phase::Done, now);
        break;
      }
      const bool anyPublisher = std::any_of(
          pubs_.begin(), pubs_.end(), [&](const TPublisher& p) { return conns_[p.conn].open; });
      if (!anyPublisher) {
        if (error_.empty()) error_ = "every publisher was disconnected";
        SetPhase(Phase::Done, now);
        break;
      }
      Pump(now);
    }
    int64_t wake = phaseEnd_;
    if (phase_ == Phase::Setup) wake = std::min(wake, nextSync_);
    if (gapUntil_ > now) wake = std::min(wake, gapUntil_);
    const int timeoutMs =
        static_cast<int>(std::clamp<int64_t>((wake - now + 999'999) / 1'000'000, 0, 100));
    const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[static_cast<size_t>(k)].data.u64;
      const uint32_t what = events[static_cast<size_t>(k)].events;
      if (i == timerKey) {
        uint64_t ticks = 0;
        if (read(timer_, &ticks, sizeof ticks) != sizeof ticks) continue;
        if (phase_ != Phase::Warmup && phase_ != Phase::Measure) continue;
        for (uint64_t t = 0; t < ticks; ++t) {
          const size_t p = nextPub_;
          nextPub_ = (nextPub_ + 1) % pubs_.size();
          if (conns_[pubs_[p].conn].out.size() > kMaxOutBacklog)
            ++unsent_;
          else
            Send(p, false);
        }
        continue;
      }
      if (i >= conns_.size() || !conns_[i].open) continue;
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(i);
      if (conns_[i].open && (what & EPOLLOUT)) Flush(i);
    }
  }
}

void TLoad::Report(const std::string& error) {
  uint64_t lost = 0;
  for (const auto& list : msgs_)
    for (const TMessage& m : list)
      if (m.measured) lost += m.remaining;
  const double secs = measureEnd_ > measureStart_ ? Elapsed() : 0;
  auto cpu = [&](int64_t a, int64_t b) {
    return a >= 0 && b >= a && secs > 0 ? 100.0 * static_cast<double>(b - a) / 1e9 / secs : -1.0;
  };
  auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const bool idle = o_.idle > 0;
  std::printf(
      "{\"label\":%s,\"target\":\"%s\",\"scenario\":%s,\"mode\":\"%s\",\"peers\":%d,"
      "\"publishers\":%d,\"size\":%d,\"window\":%d,\"gap_s\":%.3f,\"rate\":%.0f,\"seconds\":%.3f,"
      "\"messages\":%llu,\"deliveries\":%llu,\"deliveries_per_s\":%.0f,"
      "\"lat_us_p50\":%.1f,\"lat_us_p99\":%.1f,\"lat_us_p999\":%.1f,\"lat_us_max\":%.1f,"
      "\"first_us_p50\":%.1f,\"first_us_p99\":%.1f,\"all_us_p50\":%.1f,\"all_us_p99\":%.1f,"
      "\"lost\":%llu,\"malformed\":%llu,\"disconnects\":%llu,\"expired\":%llu,\"unsent\":%llu,"
      "\"server_cpu_pct\":%.2f,\"load_cpu_pct\":%.2f,\"stalled\":%s,\"error\":%s}\n",
      JsonString(o_.label).c_str(), o_.target == Target::Relay ? "relay" : "redis",
      JsonString(o_.scenario).c_str(), idle ? "idle" : (o_.rate > 0 ? "rate" : "max"), o_.peers,
      o_.publishers, o_.size, o_.window, o_.gap, o_.rate, secs,
      static_cast<unsigned long long>(messages_),
      static_cast<unsigned long long>(deliveriesInWindow_),
      secs > 0 ? static_cast<double>(deliveriesInWindow_) / secs : 0.0, us(latency_.Quantile(0.50)),
      us(latency_.Quantile(0.99)), us(latency_.Quantile(0.999)), us(latency_.Max()),
      us(firstPeer_.Quantile(0.50)), us(firstPeer_.Quantile(0.99)), us(allPeers_.Quantile(0.50)),
      us(allPeers_.Quantile(0.99)), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(malformed_), static_cast<unsigned long long>(disconnects_),
      static_cast<unsigned long long>(expired_), static_cast<unsigned long long>(unsent_),
      cpu(serverCpu0_, serverCpu1_), cpu(selfCpu0_, selfCpu1_), stalled_ ? "true" : "false",
      JsonString(error).c_str());
  std::fflush(stdout);
}

int TLoad::Run() {
  filler_.resize(static_cast<size_t>(o_.size));
  uint32_t x = 2463534242u;  // xorshift: a fixed pattern in which a shifted copy shows
  for (char& ch : filler_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = "0123456789abcdef"[x & 0xF];
  }
  channelBulk_ = "$" + std::to_string(o_.channel.size()) + "\r\n" + o_.channel + "\r\n";

  ep_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (ep_ < 0 || timer_ < 0) {
    Report("epoll/timerfd: " + std::string(std::strerror(errno)));
    return 1;
  }
  std::string error;
  if (!ConnectAll(&error)) {
    Report(error);
    return 1;
  }
  epoll_event tev{};
  tev.events = EPOLLIN;
  tev.data.u64 = conns_.size();
  epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &tev);

  pubs_.resize(static_cast<size_t>(o_.publishers));
  msgs_.resize(pubs_.size());
  for (size_t p = 0; p < pubs_.size(); ++p) {
    TPublisher& pub = pubs_[p];
    if (o_.target == Target::Relay) {
      pub.conn = SeparatePublishers() ? Receivers() + p : p;
      char name[TPacketHeader::NameCapacity + 1];
      std::snprintf(name, sizeof name, "load-%03u", static_cast<unsigned>(p % 1000));
      TPacketHeader h;
      h.Length = static_cast<uint16_t>(BroadcastPrefixSize + filler_.size());
      h.NameLength = static_cast<uint8_t>(std::strlen(name));
      std::copy_n(name, h.NameLength, h.Name.begin());
      h.Ident = IdentBroadcast;
      pub.packet = h.Encoded() + std::string(BroadcastPrefixSize, '\0') + filler_;
      pub.prefixOff = TPacketHeader::Size;
      pub.textOff = TPacketHeader::Size + BroadcastPrefixSize;
      std::copy_n(pub.packet.data() + 2, pub.name.size(), pub.name.begin());
    } else {
      pub.conn = Receivers() + p;
      pub.packet =
          "*3\r\n$7\r\nPUBLISH\r\n" + channelBulk_ + "$" + std::to_string(o_.size) + "\r\n";
      pub.textOff = pub.packet.size();
      pub.packet += filler_ + "\r\n";
    }
    conns_[pub.conn].publisher = static_cast<int>(p);
  }
  if (o_.target == Target::Redis) {
    const std::string subscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n" + channelBulk_;
    for (size_t i = 0; i < Receivers(); ++i) {
      conns_[i].out = subscribe;
      Flush(i);
    }
  }

  const int64_t now = NowNs();
  phaseEnd_ = now + static_cast<int64_t>(o_.setupTimeout * 1e9);
  nextSync_ = now;
  Loop();
  // The run may end early (stall, interrupt, lost connection): report what it has.
  if (measureStart_ != 0 && measureEnd_ == 0) {
    measureEnd_ = NowNs();
    serverCpu1_ = CpuOfPidNs(o_.serverPid);
    selfCpu1_ = CpuSelfNs();
  }
  std::string why = error_;
  if (why.empty() && stalled_) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "stalled: no delivery for %.1f s", o_.stall);
    why = buf;
  }
  Report(why);
  for (TConn& c : conns_)
    if (c.fd >= 0) close(c.fd);
  return why.empty() ? 0 : 1;
}

bool ParseNumber(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

int FreePort(int lo, int hi) {
  const int span = hi - lo;
  const int start =
      static_cast<int>(static_cast<unsigned>(NowNs() / 1000) % static_cast<unsigned>(span));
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

int Usage(const char* why) {
  std::fprintf(stderr,
               "fanout_load: %s\n"
               "usage: fanout_load --target relay|redis --port P [--publish-port Q] [--host ADDR]\n"
               "         [--peers N]\n"
               "         [--publishers P] [--size BYTES] [--window W | --rate MSGS_PER_S]\n"
               "         [--seconds S] [--warmup S] [--drain S] [--setup-timeout S]\n"
               "         [--msg-timeout S] [--stall S] [--gap S] [--idle S] [--server-pid PID]\n"
               "         [--label TEXT] [--scenario TEXT] [--channel NAME]\n"
               "       fanout_load --free-port LO HI\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
  bool havePort = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view k = argv[i];
    if (i + 1 >= argc) return Usage(("no value for " + std::string(k)).c_str());
    const char* v = argv[i + 1];
    double d = 0;
    auto number = [&](double lo, double hi) {
      if (!ParseNumber(v, lo, hi, &d)) {
        Usage((std::string(k) + " out of range").c_str());
        std::exit(2);
      }
      return d;
    };
    auto text = [&](size_t max) {
      if (std::strlen(v) > max) {
        Usage((std::string(k) + " too long").c_str());
        std::exit(2);
      }
      return std::string(v);
    };
    if (k == "--target") {
      if (std::string_view(v) == "relay")
        o.target = Target::Relay;
      else if (std::string_view(v) == "redis")
        o.target = Target::Redis;
      else
        return Usage("--target is relay or redis");
    } else if (k == "--host") {
      o.host = text(15);
    } else if (k == "--port") {
      o.port = static_cast<int>(number(1, 65535));
      havePort = true;
    } else if (k == "--publish-port") {
      o.publishPort = static_cast<int>(number(1, 65535));
    } else if (k == "--peers") {
      o.peers = static_cast<int>(number(1, 1000));
    } else if (k == "--publishers") {
      o.publishers = static_cast<int>(number(1, 1000));
    } else if (k == "--size") {
      // The relay's reply must hold the text whole: 13 + size fits a 16-bit Length.
      o.size = static_cast<int>(number(kTextHead, MaxBodyLength - OutboundTextOffset));
    } else if (k == "--window") {
      o.window = static_cast<int>(number(1, 100000));
    } else if (k == "--rate") {
      o.rate = number(1, 1e6);
    } else if (k == "--seconds") {
      o.seconds = number(0.1, 3600);
    } else if (k == "--warmup") {
      o.warmup = number(0, 600);
    } else if (k == "--drain") {
      o.drain = number(0, 600);
    } else if (k == "--setup-timeout") {
      o.setupTimeout = number(0.1, 600);
    } else if (k == "--msg-timeout") {
      o.msgTimeout = number(0.001, 600);
    } else if (k == "--gap") {
      o.gap = number(0, 60);
    } else if (k == "--stall") {
      o.stall = number(0.1, 600);
    } else if (k == "--idle") {
      o.idle = number(0.1, 3600);
    } else if (k == "--server-pid") {
      o.serverPid = static_cast<pid_t>(number(1, 4194304));
    } else if (k == "--label") {
      o.label = text(100);
    } else if (k == "--scenario") {
      o.scenario = text(100);
    } else if (k == "--channel") {
      o.channel = text(100);
    } else {
      return Usage(("unknown option " + std::string(k)).c_str());
    }
  }
  if (!havePort) return Usage("--port is needed");
  if (o.publishPort != 0 && o.target != Target::Relay)
    return Usage("--publish-port is for the relay target");
  if (o.target == Target::Relay && o.publishPort == 0 && o.publishers > o.peers)
    return Usage("relay publishers are peers: --publishers must not pass --peers");

  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  TLoad load(o);
  return load.Run();
}
