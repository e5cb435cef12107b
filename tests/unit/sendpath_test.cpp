#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestKit.h"
#include "UsrEngn.h"

namespace {

class SendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineState();
    TakeSlot(Slot, conn_);
  }
  void TearDown() override { ResetSessions(); }

  void Queue(std::string bytes, int handle = Handle) {
    engine_.ProcessPacket(Item(Slot, handle, std::move(bytes)));
  }
  TUserSession& Session() { return UserSessions[Slot]; }

  static constexpr int Slot = 7;
  static constexpr int Handle = 70;
  TScriptedConn conn_{Handle};
  TUserEngine engine_;
};

constexpr int Block = TScriptedConn::Block;

struct TSendCase {
  const char* what;
  std::vector<size_t> packets;  // one item each, in order
  std::deque<int> script;       // then every write takes everything
  std::vector<size_t> offered;
  size_t backlogAfter;
};

}  // namespace

TEST_F(SendPath, PiecesOfAtMostOneThousandInStreamOrder) {
  const TSendCase cases[] = {
      {"taken whole", {2500}, {}, {1000, 1000, 500}, 0},
      {"exactly one piece", {1000}, {}, {1000}, 0},
      {"one byte over", {1001}, {}, {1000, 1}, 0},
      {"second piece refused", {2500}, {1000, Block}, {1000, 1000}, 1500},
      {"refused, then the next item starts with the backlog",
       {2500, 100},
       {1000, Block},
       {1000, 1000, 1000, 600},
       0},
      {"partial send keeps the tail and stops", {2500}, {600}, {1000}, 1900},
      {"partial, then the next item", {2500, 100}, {600}, {1000, 1000, 1000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptedConn conn(Handle);
    TakeSlot(Slot, conn);
    conn.Script = c.script;
    std::string all;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const std::string packet = PatternBytes(c.packets[i], static_cast<unsigned>(i));
      all += packet;
      Queue(packet);
    }
    EXPECT_EQ(conn.OfferedSizes(), c.offered);
    EXPECT_EQ(Session().SendBacklog.ReadableBytes(), c.backlogAfter);
    EXPECT_EQ(conn.Taken + std::string(Session().SendBacklog.View()), all);  // nothing lost
    EXPECT_EQ(conn.WantsWritable, c.backlogAfter > 0);
  }
}

TEST_F(SendPath, WritableEventPushesTheBacklogOnUntilDrained) {
  conn_.Script = {Block};
  const std::string packet = PatternBytes(2500);
  Queue(packet);
  EXPECT_EQ(Session().SendBacklog.ReadableBytes(), 2500u);
  EXPECT_TRUE(conn_.WantsWritable);

  conn_.Script = {1000, 300};
  engine_.ProcessWritable(Slot, Handle);
  EXPECT_EQ(Session().SendBacklog.ReadableBytes(), 1200u);
  EXPECT_TRUE(conn_.WantsWritable);  // asked again while something waits

  engine_.ProcessWritable(Slot, Handle + 1);  // not this connection's event
  EXPECT_EQ(Session().SendBacklog.ReadableBytes(), 1200u);

  engine_.ProcessWritable(Slot, Handle);
  EXPECT_TRUE(Session().SendBacklog.Empty());
  EXPECT_FALSE(conn_.WantsWritable);
  EXPECT_EQ(conn_.Taken, packet);
  EXPECT_EQ(conn_.OfferedSizes(), (std::vector<size_t>{1000, 1000, 1000, 1000, 200}));
}

TEST_F(SendPath, APeerThatNeverReadsIsClosedPastTheBound) {
  conn_.Blocked = true;
  const std::string packet = PatternBytes(65536);
  for (size_t sent = 0; sent < MaxSendBacklogBytes; sent += packet.size()) Queue(packet);
  EXPECT_EQ(Session().SendBacklog.ReadableBytes(), MaxSendBacklogBytes);  // at the bound: kept
  EXPECT_LE(Session().SendBacklog.Capacity(), MaxSendBacklogBytes) << "the bound is the memory";
  EXPECT_EQ(conn_.Closes, 0);

  Queue("x");
  EXPECT_EQ(conn_.Closes, 1);
  EXPECT_FALSE(Session().Used);  // the disconnect handler emptied the slot
  EXPECT_TRUE(Session().SendBacklog.Empty());

  const size_t offered = conn_.Offered.size();
  Queue("y");  // queued before the close: its handle no longer matches
  EXPECT_EQ(conn_.Offered.size(), offered);
}

TEST_F(SendPath, StaleItemLeavesTheNewPeersBacklogAlone) {
  conn_.CloseConn();
  TScriptedConn next(71);
  TakeSlot(Slot, next).SendBacklog.Append("owed");
  Queue(PatternBytes(100), Handle);
  Queue(PatternBytes(100), -1);
  engine_.ProcessPacket(Item(-1, 71, "x"));
  engine_.ProcessPacket(Item(MAX_SESSIONS, 71, "x"));

  EXPECT_TRUE(next.Offered.empty());
  EXPECT_EQ(Session().SendBacklog.View(), "owed");
}

TEST_F(SendPath, ClosedConnectionDropsBacklogAndPacket) {
  Session().SendBacklog.Append("owed");
  conn_.Open = false;  // closed, the slot not yet emptied
  Queue(PatternBytes(100));
  EXPECT_TRUE(conn_.Offered.empty());
  EXPECT_TRUE(Session().SendBacklog.Empty());
}

TEST_F(SendPath, SlotEmptiedInsideAWriteGetsNothingOfTheOldStream) {
  TScriptedConn next(71);
  conn_.Script = {1000, Block};
  conn_.OnWrite = [&] {
    if (conn_.Offered.size() != 2) return;
    conn_.CloseConn();     // a failed send closes inside the call...
    TakeSlot(Slot, next);  // ...and the slot may serve someone else by the time it returns
  };
  Queue(PatternBytes(2500));
  EXPECT_EQ(conn_.OfferedSizes(), (std::vector<size_t>{1000, 1000}));
  EXPECT_TRUE(next.Offered.empty());
  EXPECT_TRUE(Session().SendBacklog.Empty());
  EXPECT_FALSE(next.WantsWritable);
}
