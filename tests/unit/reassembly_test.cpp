/*
 * Feeds a peer's byte stream to the relay engine in reads of chosen sizes and checks which packets
 * come out. A recording engine takes the place of message processing, so the tests see the
 * session, Ident and body of each packet handed on. The session in the slot carries the state
 * between reads: the bytes still buffered and whether the peer has overflowed. Taking the slot
 * again has to reset both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestKit.h"
#include "common/LogSummary.h"
#include "engine/RelayEngine.h"
#include "engine/RepeatedLines.h"
#include "platform/CodePage.h"

namespace {

// The exact line in GBK, as the log holds it, with the address and port of the scripted
// connection.
const std::string kMuted = Gbk("(127.0.0.1:40000)接收数据超出上限，此后的数据不再处理...");

// Records what reassembly hands on instead of processing it.
class TRecordingEngine : public TRelayEngine {
 public:
  using TRelayEngine::TRelayEngine;

  struct TMessage {
    const TUserSession* session;
    uint8_t ident;
    // A copy, because the body arrives as a view that need not outlive the call.
    std::string body;
  };
  std::vector<TMessage> Messages;

  // Does not call the base class, so a packet ends here and has no further effect.
  void ProcessUserMessage(TUserSession& session, const TPacketHeader& header,
                          std::string_view body) override {
    Messages.push_back({&session, header.Ident, std::string(body)});
  }
};

class Reassembly : public ::testing::Test, protected TEngineRig {
 protected:
  void SetUp() override { TakeSlot(Slot, conn_); }

  // One read of the peer in the slot.
  void Feed(const std::string& bytes) { engine_.TakePeerBytes(Session(), bytes); }
  TUserSession& Session() { return UserSessions[Slot]; }

  static constexpr int Slot = 3;
  static constexpr int Handle = 30;
  TScriptedConn conn_{Handle};
  // Built on references to the rig's members, which exist by then because a base class is
  // constructed before the members.
  TRecordingEngine engine_{UserSessions, SendQueue, ServerConfig, RelayStats, Log};
};

struct TRead {
  size_t bytes;        // taken from the stream, in order
  // A running total since the start of the case, not the number from this read alone.
  size_t handedSoFar;  // packets handed on after this read
};

struct TReassemblyCase {
  const char* what;
  std::vector<std::string> packets;  // the stream, concatenated
  std::vector<TRead> reads;
  size_t leftBuffered;
  bool overflowed;
};

std::vector<TReassemblyCase> Cases() {
  // A packet is a 24-byte header and its body, so this one is 54 bytes: 10 + 44 in the first case,
  // 34 + 20 in the second.
  const std::string p30 = PacketBytes(1, PatternBytes(30, 1));
  // 30024 bytes in all. Two reads of 15012 pass because the second completes the packet, while
  // three of 8192 leave 24576 bytes of an unfinished one, which is over the bound.
  const std::string big30000 = PacketBytes(1, PatternBytes(30000, 2));
  // The sizes are chosen so that 100 bytes are still missing once 20000, or 20001 in the next one,
  // have been read. The bound is thus met by a packet not yet complete.
  const std::string at20000 = PacketBytes(1, PatternBytes(20000 - 24 + 100, 3));
  const std::string at20001 = PacketBytes(1, PatternBytes(20001 - 24 + 100, 4));
  const std::string small = PacketBytes(1, "prefixhello");
  return {
      {"header split across reads", {p30}, {{10, 0}, {44, 1}}, 0, false},
      {"body split across reads", {p30}, {{34, 0}, {20, 1}}, 0, false},
      {"three whole and part of a fourth, any Ident",
       {PacketBytes(1, "a"), PacketBytes(7, "bb"), PacketBytes(2, "ccc"), p30},
       {{25 + 26 + 27 + 10, 3}},
       10,
       false},
      {"Length 0 completes on the 24th byte", {PacketBytes(1, "")}, {{23, 0}, {1, 1}}, 0, false},
      {"30000 in two equal reads", {big30000}, {{15012, 0}, {15012, 1}}, 0, false},
      {"30000 in reads of 8192 overflows",
       {big30000},
       {{8192, 0}, {8192, 0}, {8192, 0}, {5448, 0}},
       0,
       true},
      {"exactly 20000 buffered goes on", {at20000}, {{20000, 0}, {100, 1}}, 0, false},
      {"20001 buffered overflows, later reads ignored",
       {at20001, small},
       {{20001, 0}, {100, 0}, {small.size(), 0}},
       0,
       true},
  };
}

}  // namespace

TEST_F(Reassembly, Cases) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    // Drained first, so that the lines compared at the end come from this case alone.
    TakePendingLog();
    // Gives the case a fresh session; otherwise a peer muted in the case before would still be
    // ignored.
    TakeSlot(Slot, conn_);
    engine_.Messages.clear();

    std::string stream;
    for (const auto& p : c.packets) stream += p;
    size_t at = 0;
    for (const TRead& read : c.reads) {
      Feed(stream.substr(at, read.bytes));
      at += read.bytes;
      EXPECT_EQ(engine_.Messages.size(), read.handedSoFar) << "after byte " << at;
    }
    // Stops here if too many packets came out, as the loop below uses the same index into the
    // expected ones.
    ASSERT_LE(engine_.Messages.size(), c.packets.size());
    for (size_t i = 0; i < engine_.Messages.size(); ++i) {
      const auto& packet = c.packets[i];
      EXPECT_EQ(engine_.Messages[i].session, &Session());
      // The Ident is the last byte of the header, at offset 23, and the body starts right after
      // it.
      EXPECT_EQ(engine_.Messages[i].ident, static_cast<uint8_t>(packet[23]));
      EXPECT_EQ(engine_.Messages[i].body, packet.substr(24)) << "packet " << i;
    }
    EXPECT_EQ(Session().RecvBuffer.ReadableBytes(), c.leftBuffered);
    EXPECT_EQ(Session().Overflowed, c.overflowed);
    EXPECT_TRUE(Session().Used);  // an overflowed peer stays connected
    // Muted: one line naming the peer, however much more it sends.
    EXPECT_EQ(TakePendingLog(),
              c.overflowed ? std::vector<std::string>{kMuted} : std::vector<std::string>{});
  }
}

TEST_F(Reassembly, PeersMutedOneAfterAnotherAreSummedUpWhenTheServiceSumsUp) {
  // One line per window and a clock that stands still: the first muted peer is written and the
  // other two stay held until FlushAll.
  TLogSummary summary(Log, 1, std::chrono::seconds(1), RepeatedLineSummary,
                      [] { return TLogSummary::TTime{}; });
  engine_.RepeatedLines = &summary;
  // Cut one byte past the bound with the packet unfinished, so a single read mutes the peer.
  const std::string tooMuch =
      PacketBytes(1, PatternBytes(30000, 5)).substr(0, MaxRecvBufferBytes + 1);
  for (int handle = 40; handle < 43; ++handle) {
    TScriptedConn peer(handle);
    TakeSlot(Slot, peer);
    Feed(tooMuch);
    // Reads after the muting must not count again: the summary says 2 for the two later peers,
    // however much each one sent.
    Feed("x");
    Feed("y");
    EXPECT_TRUE(Session().Overflowed);
    // Empties the slot before the connection goes out of scope and the next peer moves in.
    peer.CloseConn();
  }
  summary.FlushAll();
  EXPECT_EQ(TakePendingLog(),
            (std::vector<std::string>{kMuted, Gbk("(127.0.0.1)接收数据超出上限，此后的数据不再处理"
                                                  "... (另有 2 次)")}));
}

TEST_F(Reassembly, ASlotTakenAgainStartsWithNothingOfTheOldPeersInput) {
  // Both partial reads are shorter than a header, so nothing may be handed on. Had the 5 old bytes
  // stayed, they would stand in front of the new peer's 7.
  Feed(PacketBytes(1, "first peer").substr(0, 5));
  conn_.CloseConn();  // the slot is emptied
  TScriptedConn next(31);
  TakeSlot(Slot, next);
  const std::string partial = PacketBytes(1, "second peer").substr(0, 7);
  Feed(partial);

  EXPECT_TRUE(engine_.Messages.empty());
  EXPECT_EQ(Session().RecvBuffer.View(), partial);
}
