// The send phase: each peer is handed everything it is owed in one send, its stream exactly as
// queued; what the connection does not take waits for its writable event.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestKit.h"
#include "engine/RelayEngine.h"

namespace {

constexpr int Block = TScriptedConn::Block;

// Three peers in slots 3, 7 and 9.
class SendPath : public ::testing::Test, protected TEngineRig {
 protected:
  void SetUp() override {
    for (int slot : {3, 7, 9}) {
      conns_[slot] = std::make_unique<TScriptedConn>(slot * 10);
      TakeSlot(slot, *conns_[slot]);
    }
  }

  TScriptedConn& Conn(int slot) { return *conns_[slot]; }
  TUserSession& Session(int slot) { return UserSessions[static_cast<size_t>(slot)]; }
  void Queue(int slot, std::string bytes) { queue_.push_back(Item(slot, slot * 10, bytes)); }
  void Send() { engine_.SendQueued(queue_); }

  std::map<int, std::unique_ptr<TScriptedConn>> conns_;
  TWorkQueue queue_;
  TRelayEngine engine_{UserSessions, SendQueue, ServerConfig, RelayStats, Log};
};

// A table of queue situations, each checked against the bytes every peer must get.
TEST_F(SendPath, EachPeerGetsItsOwnStreamWhateverTheConnectionsTake) {
  struct Case {
    const char* what;
    std::deque<int> script7;  // what the connection in slot 7 takes, send by send
    size_t takenBy7;          // of the 3 packets of 100 bytes queued for it
    size_t sendsTo7;
  };
  const Case cases[] = {
      {"taken whole: one send for all its packets", {}, 300, 1},
      {"a partial write in the middle of a packet", {150}, 150, 1},
      {"would block on the first call", {Block}, 0, 1},
      {"a partial write at a packet's end", {200}, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Conn(7).Script = c.script7;
    std::map<int, std::string> owed;
    for (int round = 0; round < 3; ++round) {
      for (int slot : {7, 3, 9}) {
        const std::string packet = PatternBytes(100, static_cast<unsigned>(slot * 10 + round));
        Queue(slot, packet);
        owed[slot] += packet;
      }
    }
    Send();
    EXPECT_TRUE(queue_.empty());
    for (int slot : {3, 9}) {
      EXPECT_EQ(Conn(slot).Taken, owed[slot]) << "slot " << slot;
      // Small packets owed together go out as one piece.
      EXPECT_EQ(Conn(slot).PiecesPerSend, std::vector<size_t>{1}) << "slot " << slot;
    }
    EXPECT_EQ(Conn(7).Taken, owed[7].substr(0, c.takenBy7));
    EXPECT_EQ(Conn(7).Offered.size(), c.sendsTo7);
    EXPECT_EQ(std::string(Session(7).SendBacklog.View()), owed[7].substr(c.takenBy7));
    EXPECT_EQ(Conn(7).WantsWritable, c.takenBy7 < 300);
  }
}

// Every peer owed the same packets gets the same stream, joined when they are small and handed
// over as they are when they are big, however the peers' lists differ.
TEST_F(SendPath, PacketsOwedTogetherAreJoinedWhenSmallAndGatheredWhenBig) {
  struct Case {
    const char* what;
    size_t size;    // of each of the 3 packets
    size_t pieces;  // in the one send each peer gets
  };
  const Case cases[] = {
      {"small: joined", 100, 1},
      {"big: gathered as they are", 8000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::string all;
    std::string firstTwo;
    for (unsigned round = 0; round < 3; ++round) {
      const std::string packet = PatternBytes(c.size, round);
      for (int slot : {3, 7}) Queue(slot, packet);
      // Slot 9 is owed the first two only: it must not be handed what 3 and 7 were.
      if (round < 2) {
        Queue(9, packet);
        firstTwo += packet;
      }
      all += packet;
    }
    Send();
    for (int slot : {3, 7}) {
      EXPECT_EQ(Conn(slot).Taken, all) << "slot " << slot;
      EXPECT_EQ(Conn(slot).PiecesPerSend, std::vector<size_t>{c.pieces}) << "slot " << slot;
    }
    EXPECT_EQ(Conn(9).Taken, firstTwo);
  }
}

TEST_F(SendPath, ItemsOfAConnectionThatHasGoneAreDroppedEvenBetweenLiveOnes) {
  // The peer in slot 7 leaves and another takes the slot; items for both are still queued.
  Queue(7, "old-1");
  Queue(3, "three");
  Conn(7).CloseConn();
  TScriptedConn next(71);
  TakeSlot(7, next);
  queue_.push_back(Item(7, 71, "new-1"));
  Queue(7, "old-2");
  queue_.push_back(Item(-1, 71, "bad index"));
  queue_.push_back(Item(MAX_SESSIONS, 71, "bad index"));
  queue_.push_back(Item(7, 71, "new-2"));
  Send();
  EXPECT_TRUE(Conn(7).Offered.empty());
  EXPECT_EQ(next.Taken, "new-1new-2");
  EXPECT_EQ(Conn(3).Taken, "three");
}

TEST_F(SendPath, APeerClosedByAFailedSendInTheMiddleOfTheBatchCostsTheOthersNothing) {
  // The send to slot 7 fails: the connection closes inside the call, the slot is emptied.
  Conn(7).Script = {Block};
  Conn(7).OnWrite = [this] { Conn(7).CloseConn(); };
  for (int slot : {3, 7, 9}) Queue(slot, "first-" + std::to_string(slot));
  for (int slot : {3, 7, 9}) Queue(slot, "second-" + std::to_string(slot));
  Send();
  EXPECT_EQ(Conn(3).Taken, "first-3second-3");
  EXPECT_EQ(Conn(9).Taken, "first-9second-9");
  EXPECT_EQ(Conn(7).Closes, 1);
  EXPECT_FALSE(Session(7).Used);
  EXPECT_TRUE(Session(7).SendBacklog.Empty());
}

TEST_F(SendPath, ASlotTakenOverInsideASendGetsNothingOfTheOldStream) {
  TScriptedConn next(71);
  Conn(7).Script = {1000};
  Conn(7).OnWrite = [&] {
    Conn(7).CloseConn();  // a failed send closes inside the call...
    TakeSlot(7, next);    // ...and the slot may serve someone else by the time it returns
  };
  Queue(7, PatternBytes(2500));
  Send();
  EXPECT_TRUE(next.Offered.empty());
  EXPECT_TRUE(Session(7).SendBacklog.Empty());
  EXPECT_FALSE(next.WantsWritable);
}

TEST_F(SendPath, OneTurnHandsAPeerAboutItsShareAndTheWritableEventCarriesTheRest) {
  constexpr size_t kPacket = 60000;
  std::string owed;
  for (unsigned i = 0; i < 6; ++i) {
    owed += PatternBytes(kPacket, i);
    Queue(7, PatternBytes(kPacket, i));
  }
  Send();
  // Whole packets until the share is reached, though the connection would take everything.
  size_t share = 0;
  while (share < MaxWritePerTurn) share += kPacket;
  ASSERT_LT(share, owed.size());
  EXPECT_EQ(Conn(7).Taken, owed.substr(0, share));
  EXPECT_EQ(Session(7).SendBacklog.ReadableBytes(), owed.size() - share);
  EXPECT_TRUE(Conn(7).WantsWritable);

  // While the backlog waits for its event, more is queued behind it without a send.
  const size_t sends = Conn(7).Offered.size();
  Queue(7, "more");
  owed += "more";
  Send();
  EXPECT_EQ(Conn(7).Offered.size(), sends);

  // Each writable event pushes at most a share, until drained.
  Conn(7).Script = {1000};
  engine_.ProcessWritable(7, 70);
  EXPECT_TRUE(Conn(7).WantsWritable);
  engine_.ProcessWritable(7, 71);  // not this connection's event
  while (!Session(7).SendBacklog.Empty()) engine_.ProcessWritable(7, 70);
  EXPECT_EQ(Conn(7).Taken, owed);
}

TEST_F(SendPath, APeerThatNeverReadsIsClosedAtTheBoundAndHoldsNoMoreThanIt) {
  Conn(7).Blocked = true;
  const std::string packet = PatternBytes(65536);
  for (size_t owed = 0; owed < MaxSendBacklogBytes; owed += packet.size()) {
    Queue(7, packet);
    Queue(3, "x");
    Send();
  }
  EXPECT_EQ(Session(7).SendBacklog.ReadableBytes(), MaxSendBacklogBytes);  // at the bound: kept
  EXPECT_LE(Session(7).SendBacklog.Capacity(), MaxSendBacklogBytes) << "the bound is the memory";
  EXPECT_EQ(Conn(7).Offered.size(), 1u) << "one refused send; then the writable event waits";
  EXPECT_EQ(Conn(7).Closes, 0);

  Queue(7, "y");
  Queue(3, "z");
  Send();
  EXPECT_EQ(Conn(7).Closes, 1);
  EXPECT_FALSE(Session(7).Used);  // the disconnect handler emptied the slot
  EXPECT_TRUE(Session(7).SendBacklog.Empty());
  EXPECT_EQ(Conn(3).Taken.back(), 'z');
}

TEST_F(SendPath, AClosedConnectionDropsItsBacklogAndPackets) {
  Session(7).SendBacklog.Append("owed");
  Conn(7).Open = false;  // closed, the slot not yet emptied
  Queue(7, PatternBytes(100));
  Send();
  EXPECT_TRUE(Conn(7).Offered.empty());
  EXPECT_TRUE(Session(7).SendBacklog.Empty());
}

TEST_F(SendPath, OneItemAloneGoesTheSameWay) {
  Queue(7, PatternBytes(2500));
  Send();
  EXPECT_EQ(Conn(7).Taken, PatternBytes(2500));
  EXPECT_EQ(Conn(7).Offered.size(), 1u);
}

}  // namespace
