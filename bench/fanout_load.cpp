/*
 * Sends stamped messages to a server over non-blocking sockets and checks each copy that comes
 * back. Send fills a publisher's template, records the message in msgs_ and order_, and Flush
 * writes it out; Read collects bytes for the protocol's parser, and OnText matches a delivery with
 * its record. Pump keeps a window of unfinished messages at full rate, while OnTimer sends by
 * ticks at a fixed rate. Both depend on inflight_ and the phase, and ExpireOld frees window places
 * held by messages that were not delivered in time.
 */
#include "fanout_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fanout_clock.h"
#include "fanout_text.h"

namespace fanout {

volatile std::sig_atomic_t gStop = 0;

namespace {

// Whole relay frames fit (24 + 65535), and so does any reply a protocol accepts.
constexpr size_t kInCapacity = 256 * 1024;
// A publisher this far behind skips a fixed-rate tick instead of queueing without end.
constexpr size_t kMaxOutBacklog = 4 * 1024 * 1024;

std::unique_ptr<TProtocol> MakeProtocol(const Options& o) {
  switch (o.target) {
    case Target::Relay:
      return MakeRelayProtocol(o);
    case Target::Redis:
      return MakeRedisProtocol(o);
    case Target::Nats:
      return MakeNatsProtocol(o);
  }
  return nullptr;
}

}  // namespace

TLoad::TLoad(const Options& o) : o_(o), protocol_(MakeProtocol(o)) {}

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
    // Receivers take the low indexes and separate publishers follow. With 10 peers and 2
    // publishers apart, connections 10 and 11 go to publishPort if it is set, the others to port.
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
    // Set only after connect(), which would otherwise return at once with EINPROGRESS and be taken
    // for a failure.
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    c.open = true;
    c.receiver = i < Receivers();
    c.in.resize(kInCapacity);
    c.nextSeq.assign(static_cast<size_t>(o_.publishers), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Events carry the index into conns_, so an entry must keep its place for the whole run, even
    // once closed.
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  return true;
}

void TLoad::Watch(size_t i, bool out) {
  TConn& c = conns_[i];
  // Flush calls this each time it ends, so an unchanged wish costs no system call.
  if (c.wantOut == out || !c.open) return;
  c.wantOut = out;
  epoll_event ev{};
  // EPOLLOUT is asked for only while bytes wait: an idle socket is nearly always writable and
  // would wake the loop without pause.
  ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  ev.data.u64 = i;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void TLoad::Close(size_t i, bool byServer) {
  TConn& c = conns_[i];
  // A second close of the same connection does nothing, so a disconnect is counted once and a
  // reused descriptor number is not closed by mistake.
  if (!c.open) return;
  c.open = false;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  if (byServer) ++r_.disconnects;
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
      // The socket buffer is full. The rest stays in out from outOff on, and Watch below asks for
      // the event that resumes it.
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
    // Sent bytes are cut off only once they pass 1 MiB, so a slow connection does not move its
    // whole backlog after each partial send.
    c.out.erase(0, c.outOff);
    c.outOff = 0;
  }
  Watch(i, !c.out.empty());
}

void TLoad::Reply(size_t i, std::string_view bytes) {
  if (!conns_[i].open) return;
  conns_[i].out += bytes;
  Flush(i);
}

void TLoad::Read(size_t i) {
  TConn& c = conns_[i];
  if (c.inLen == c.in.size()) {  // cannot happen with the bounds above; never spin on it
    ++r_.malformed;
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
  const size_t used = protocol_->Parse(i, c.receiver, c.in.data(), c.inLen, now, *this);
  // kBroken is a marker and not a length, so it has to be caught before used enters the arithmetic
  // below.
  if (used == TProtocol::kBroken) {
    ++r_.malformed;
    Close(i, false);  // no way to find the next message
    return;
  }
  // The parser may answer through Reply, whose Flush can close this very connection.
  if (!c.open) return;
  // An incomplete message moves to the front, where the next recv appends to it: of 100 bytes with
  // 60 used, 40 stay.
  std::memmove(c.in.data(), c.in.data() + used, c.inLen - used);
  c.inLen -= used;
}

// One delivery to connection i: checks it against what was sent and counts it.
void TLoad::OnText(size_t i, const char* text, const char* name, const char* prefix, int64_t now) {
  TConn& c = conns_[i];
  const auto seq = ParseHex(text + kSeqOff, 16);
  const auto sender = ParseHex(text + kSenderOff, 4);
  const auto sent = ParseHex(text + kTimeOff, 16);
  // The head differs from message to message and is checked field by field; the rest must equal
  // text_. The caller has to pass at least text_.size() bytes, as that many are read here.
  if (!seq || !sender || !sent ||
      std::memcmp(text + kTextHead, text_.data() + kTextHead, text_.size() - kTextHead) != 0) {
    ++r_.malformed;
    return;
  }
  // Sync messages have no record in msgs_, so they must leave before the lookup. Only the first
  // one at each receiver raises synced_.
  if (*sender == kSyncSender) {
    if (!c.synced && c.receiver) {
      c.synced = true;
      ++synced_;
    }
    return;
  }
  // Both numbers come off the wire and are used as indexes next, so they are checked against the
  // tables first.
  if (*sender >= pubs_.size() || *seq >= msgs_[*sender].size()) {
    ++r_.malformed;
    return;
  }
  const TPublisher& pub = pubs_[*sender];
  TMessage& m = msgs_[*sender][*seq];
  // The echoed time must be the one recorded. After sequence 7 nextSeq is 8: a second 7 is
  // refused, while 9 passes, as a gap is no error here.
  bool ok =
      static_cast<int64_t>(*sent) == m.sentNs && *seq >= c.nextSeq[*sender] && m.remaining > 0;
  if (ok && name) ok = std::memcmp(name, pub.t.name.data(), pub.t.name.size()) == 0;
  if (ok && prefix) {
    char expect[kPrefixSize];
    PutPrefix(expect, *seq, static_cast<uint16_t>(*sender));
    ok = std::memcmp(prefix, expect, sizeof expect) == 0;
  }
  if (!ok) {
    ++r_.malformed;
    return;
  }
  c.nextSeq[*sender] = *seq + 1;
  lastProgress_ = now;
  if (phase_ == Phase::Measure) ++r_.deliveries;
  const auto took = static_cast<uint64_t>(std::max<int64_t>(0, now - m.sentNs));
  if (m.measured) {
    r_.latency.Add(took);
    // remaining is not yet lowered, so it equals the number of receivers only at the first
    // delivery.
    if (m.remaining == Receivers()) r_.firstPeer.Add(took);
  }
  if (--m.remaining > 0) return;
  // An expired message has already given its place back. Without this test a late last delivery
  // would lower inflight_ twice.
  if (m.inWindow) {
    m.inWindow = false;
    --inflight_;
    gapUntil_ = now + static_cast<int64_t>(o_.gap * 1e9);
  }
  if (m.measured) {
    r_.allPeers.Add(took);
    --measuredDue_;
  }
}

void TLoad::Send(size_t p, bool sync) {
  TPublisher& pub = pubs_[p];
  TConn& c = conns_[pub.conn];
  if (!c.open) return;
  // Sync messages count on their own, so a publisher's sequence number stays the index of its
  // record in msgs_.
  const uint64_t seq = sync ? syncSeq_++ : pub.sent;
  const uint16_t sender = sync ? kSyncSender : static_cast<uint16_t>(p);
  const int64_t now = NowNs();
  const size_t at = c.out.size();
  c.out += pub.t.packet;
  // Taken after the append, which may move the buffer.
  char* text = c.out.data() + at + pub.t.textOff;
  PutHex(text + kSeqOff, seq, 16);
  PutHex(text + kSenderOff, sender, 4);
  PutHex(text + kTimeOff, static_cast<uint64_t>(now), 16);
  if (pub.t.prefixOff) PutPrefix(c.out.data() + at + *pub.t.prefixOff, seq, sender);
  if (!sync) {
    TMessage m;
    m.sentNs = now;
    m.remaining = static_cast<uint32_t>(Receivers());
    // Fixed at sending: a message from the measured phase still counts for latency when its
    // deliveries arrive after that phase.
    m.measured = phase_ == Phase::Measure;
    m.inWindow = true;
    // The record must exist before Flush below puts the bytes on the wire, or the delivery could
    // not be matched.
    msgs_[p].push_back(m);
    ++pub.sent;
    ++inflight_;
    order_.emplace_back(static_cast<uint16_t>(p), seq);
    if (m.measured) {
      ++r_.messages;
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
  // tries counts closed publishers met in a row, so the loop ends after one full round when none
  // is open.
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

// Fixed rate: one message per tick, publishers taking turns.
void TLoad::OnTimer() {
  uint64_t ticks = 0;
  // A timerfd read yields the expirations since the last read, so a loop that is 3 ticks late
  // sends 3 messages and keeps the average rate.
  if (read(timer_, &ticks, sizeof ticks) != sizeof ticks) return;
  if (phase_ != Phase::Warmup && phase_ != Phase::Measure) return;
  for (uint64_t t = 0; t < ticks; ++t) {
    const size_t p = nextPub_;
    nextPub_ = (nextPub_ + 1) % pubs_.size();
    if (conns_[pubs_[p].conn].out.size() > kMaxOutBacklog)
      ++r_.unsent;
    else
      Send(p, false);
  }
}

void TLoad::ExpireOld(int64_t now) {
  const auto timeout = static_cast<int64_t>(o_.msgTimeout * 1e9);
  while (!order_.empty()) {
    TMessage& m = msgs_[order_.front().first][order_.front().second];
    // order_ follows the sending order, so the first message still open and young enough ends the
    // scan: those behind it are younger. Finished ones at the front are simply dropped.
    if (m.inWindow && now - m.sentNs < timeout) break;
    if (m.inWindow) {
      // Only the window place is given up. remaining stays, so late deliveries are still accepted
      // and counted.
      m.inWindow = false;
      --inflight_;
      ++r_.expired;
      gapUntil_ = now + static_cast<int64_t>(o_.gap * 1e9);
    }
    order_.pop_front();
  }
}

}  // namespace fanout
