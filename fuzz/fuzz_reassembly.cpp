// Random bytes in random chunks from several peers through reassembly, broadcast processing
// and the send path. Every queued packet must be whole, no receive buffer may pass its bound,
// and every peer must receive a stream of whole packets, however its writes are cut.
//
// The engine runs with small bounds (a turn's share, the receive buffer, the send backlog), so
// that a few kilobytes take the paths that the service's bounds reach with megabytes: a peer
// that overflows, a backlog carried on over several writable events, one closed at its bound.
// What a peer receives is checked as it comes, not kept.
//
// Input: records of [op][len lo][len hi][bytes]. op bits 0-1 pick the slot (3: an index out of
// range), bit 5 lets another peer take the slot first, bit 6 sends with a stale handle, bit 7
// makes the chunk (len % 8192) * 8 copies of the next byte instead of the next len bytes: at
// most kFillerBytes of such copies an input. (Every byte of a broadcast goes through the word
// filter, which costs a microsecond or so for each word it finds with the sanitizers: the
// longest broadcast of "a"s takes 70 ms.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/RelayEngine.h"
#include "platform/CodePage.h"
#include "platform/ServerSocket.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// Each a few kilobytes, in the order of the service's: the backlog bound past the storage a
// drained backlog keeps, so that giving it back is reached too.
constexpr TPeerBounds kBounds{.WritePerTurn = 2048,
                              .RecvBufferBytes = 2048,
                              .SendBacklogBytes = 8192,
                              .KeptBacklogBytes = 4096};
// Twice what closes a peer that falls behind.
constexpr size_t kFillerBytes = 2 * kBounds.SendBacklogBytes;

// A stream of whole outbound broadcasts, checked as it comes: where the next header begins.
class TStreamCheck {
 public:
  void Add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (bodyLeft_ > 0) {
        const size_t n = std::min(bodyLeft_, bytes.size());
        bodyLeft_ -= n;
        bytes.remove_prefix(n);
        continue;
      }
      const size_t n = std::min(TPacketHeader::Size - head_.size(), bytes.size());
      head_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (head_.size() < TPacketHeader::Size) return;
      const TPacketHeader h = TPacketHeader::Decode(head_.data());
      Check(h.Ident == IdentBroadcast, "stream holds a non-broadcast");
      Check(h.Length >= OutboundTextOffset, "outbound body shorter than its fixed part");
      bodyLeft_ = h.Length;
      head_.clear();
    }
  }
  // Nothing begun is left unfinished.
  bool Whole() const { return head_.empty() && bodyLeft_ == 0; }

 private:
  std::string head_;
  size_t bodyLeft_ = 0;
};

// Takes a varying share of each write, sometimes nothing, and checks what it took.
class TFuzzConn : public TPeerConnection {
 public:
  TFuzzConn(int handle, uint32_t seed) : handle_(handle), seed_(seed) {}
  TStreamCheck Received;
  bool Open = true;
  bool Generous = false;

  int SockHandle() const override { return handle_; }
  bool IsOpen() const override { return Open; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int PeerPort() const override { return 1; }
  std::string_view ReadPending() override { return {}; }
  std::string ReadRemaining() override { return {}; }
  int WriteBytes(std::string_view bytes) override {
    Check(bytes.size() <= kBounds.WritePerTurn, "a writable event pushed more than a turn's share");
    return Take(bytes.size(), [&](size_t n) { Received.Add(bytes.substr(0, n)); });
  }
  int WriteGather(const std::string_view* pieces, size_t count) override {
    Check(count <= kMostPiecesAtOnce, "more pieces than one send takes");
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].size();
    // Whole packets are added until the share is reached: past it by less than one packet.
    Check(total < kBounds.WritePerTurn + TPacketHeader::Size + MaxBodyLength,
          "more than a turn's share in one send");
    return Take(total, [&](size_t n) {
      for (size_t i = 0; i < count && n > 0; ++i) {
        const std::string_view piece = pieces[i].substr(0, n);
        Received.Add(piece);
        n -= piece.size();
      }
    });
  }
  void CloseConn() override { Open = false; }
  void NotifyWhenWritable(bool) override {}

 private:
  // Some share of the bytes, or nothing at all (-1), as a socket with little room does.
  template <typename TKeep>
  int Take(size_t offered, TKeep keep) {
    seed_ = seed_ * 1103515245u + 12345u;
    const uint32_t r = seed_ >> 16;
    if (!Generous && r % 4 == 0) return -1;
    const size_t n =
        Generous ? offered : std::min<size_t>(offered, r % (kBounds.WritePerTurn * 5 / 4));
    keep(n);
    return static_cast<int>(n);
  }

  int handle_;
  uint32_t seed_;
};

constexpr int kSlots[] = {0, 1, 99, MAX_SESSIONS};

// What the service hands the engine, kept from one input to the next as the service keeps it:
// the default words and "a", the broadcast log on.
struct TRelayState {
  TRelayState() {
    TStringList words;
    for (const std::string& w : DefaultFilterWords()) words.Add(w);
    words.Add("a");
    config.LogShowMsg = true;
    engine.ChatFilter = std::make_shared<const TWordFilter>(words);
    engine.Bounds = kBounds;
  }

  TUserSessions sessions;
  TWorkQueue sendQueue;
  TServerConfig config;
  TRelayStats stats;
  TLogQueue log;
  TRelayEngine engine{sessions, sendQueue, config, stats, log};
};

TRelayState& State() {
  static TRelayState* state = new TRelayState;
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TRelayState& state = State();
  TRelayEngine& engine = state.engine;
  TUserSessions& UserSessions = state.sessions;
  TWorkQueue& SendQueue = state.sendQueue;
  ResetSessions(UserSessions);
  SendQueue.clear();
  state.log.Clear();

  std::vector<std::unique_ptr<TFuzzConn>> conns;  // kept alive: slots may point at them
  TFuzzConn* live[MAX_SESSIONS] = {};
  int nextHandle = 10;
  auto take = [&](int slot) {
    conns.push_back(std::make_unique<TFuzzConn>(nextHandle++, static_cast<uint32_t>(size) + slot));
    TFuzzConn& c = *conns.back();
    TUserSession& s = UserSessions[slot];
    if (live[slot]) live[slot]->Open = false;
    ResetSession(s);
    s.Used = true;
    s.Socket = &c;
    s.SockHandle = c.SockHandle();
    c.UserValue = slot;
    live[slot] = &c;
  };
  for (int slot : {0, 1, 99}) take(slot);

  size_t filler = kFillerBytes;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t len = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    std::string chunk;
    if (op & 0x80) {
      if (at >= size) break;
      const size_t n = std::min((len % 8192) * 8, filler);
      filler -= n;
      chunk.assign(n, static_cast<char>(data[at++]));
    } else {
      const size_t n = std::min(len, size - at);
      chunk.assign(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
    const int slot = kSlots[op & 3];
    if (slot < MAX_SESSIONS && (op & 0x20)) take(slot);
    // The read of a connection still in its slot goes into the peer's record, as the service
    // hands it on; a read of one that has gone, or of no slot, is dropped there.
    if (slot < MAX_SESSIONS && !(op & 0x40)) engine.TakePeerBytes(UserSessions[slot], chunk);

    for (const TUserSession& s : UserSessions) {
      Check(s.RecvBuffer.ReadableBytes() < TPacketHeader::Size + MaxBodyLength,
            "receive buffer holds more than one incomplete packet");
      Check(!s.Overflowed || s.RecvBuffer.Empty(), "overflow state");
    }
    for (const TSendUserData& item : SendQueue) {
      const std::string_view p = item.Bytes();
      Check(p.size() >= TPacketHeader::Size, "queued packet shorter than a header");
      Check(TPacketHeader::Decode(p.data()).Length == p.size() - TPacketHeader::Size,
            "queued Length differs from its body");
    }
    // The send phase takes the whole queue, or now and then one item at a time.
    if (op & 0x10) {
      while (!SendQueue.empty()) {
        TWorkQueue one{SendQueue.front()};
        SendQueue.pop_front();
        engine.SendQueued(one);
      }
    } else {
      engine.SendQueued(SendQueue);
    }
    // Now and then the connections make room and their writable events come.
    if (op & 0x08) {
      for (int slot : {0, 1, 99}) engine.ProcessWritable(slot, UserSessions[slot].SockHandle);
    }
  }

  // A peer that left, or that was closed for falling behind, may have been cut off mid-packet;
  // the ones still here must not be.
  for (int slot : {0, 1, 99}) {
    TFuzzConn* c = live[slot];
    if (!c->Open) continue;
    c->Generous = true;
    // Each writable event carries on at most a turn's share.
    for (int turn = 0; turn < 100 && !UserSessions[slot].SendBacklog.Empty(); ++turn) {
      engine.ProcessWritable(slot, c->SockHandle());
    }
    Check(UserSessions[slot].SendBacklog.Empty(), "backlog left after a writable connection");
    Check(c->Received.Whole(), "stream ends inside a packet");
  }
  state.log.Clear();
  return 0;
}
