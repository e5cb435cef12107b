/*
 * Feeds hand-built packets to TRelayEngine::TakePeerBytes and checks what reaches SendQueue and
 * the log. The fixture seats one connection in slot 0, and Packet puts a 24-byte header before the
 * 6 prefix bytes and the text. An outbound packet has the same header with a new Length, then 7
 * bytes of display settings, the prefix and the filtered text, hence the offsets 24 and 37 below.
 * The queue keeps its entries between sends, so a test that sends repeatedly either clears it or
 * counts on.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "EngineTestKit.h"
#include "engine/RelayEngine.h"
#include "platform/CodePage.h"

namespace {

const std::string kPrefix("\x01\x02\x03\x04\x05\x06", 6);

// The rig is a base class, so whatever it holds is constructed before engine_ takes its references
// and destroyed after engine_.
class Broadcast : public ::testing::Test, protected TEngineRig {
 protected:
  void SetUp() override { TakeSlot(0, sender_); }

  // One broadcast from slot 0: name "S1" with filler behind it, the 6 prefix bytes, text.
  void Send(std::string_view text, uint8_t ident = 1) {
    engine_.TakePeerBytes(UserSessions[0], Packet(text, ident));
  }
  static std::string Packet(std::string_view text, uint8_t ident = 1) {
    // Length counts the prefix as well: "hello" gives 6 + 5 = 11.
    const std::string body = kPrefix + std::string(text);
    return HeaderBytes(body.size(), 2, "S1", ident, 'q') + body;
  }

  TScriptedConn sender_{100};
  TRelayEngine engine_{UserSessions, SendQueue, ServerConfig, RelayStats, Log};
};

}  // namespace

TEST_F(Broadcast, OutboundBytesCarryTheSettingsOfTheMomentAndTheFilteredText) {
  engine_.ChatFilter = PreparedWords({"www", "com"});
  ServerConfig.ShowPos = 2;
  ServerConfig.FontSize = 11;
  ServerConfig.LineSpace = 10;
  ServerConfig.ShowX = -2;
  ServerConfig.ShowY = 300;
  Send("hi www and com");

  // 0x19 is 25: 7 display bytes, 6 prefix bytes and the 12 of "hi ** and **". Each filtered word
  // becomes two asterisks, whatever its length.
  std::string expected("\x19\x00\x02S1", 5);
  expected += std::string(18, 'q') + "\x01";
  // The first three settings take one byte each; the two positions are 16-bit little-endian, so -2
  // is FE FF and 300 (0x012C) is 2C 01.
  expected += std::string("\x02\x0B\x0A\xFE\xFF\x2C\x01", 7) + kPrefix + "hi ** and **";
  ASSERT_EQ(SendQueue.size(), 1u);
  EXPECT_EQ(SendQueue[0].Bytes(), expected);

  ServerConfig.ShowPos = 1;
  Send("again");
  ASSERT_EQ(SendQueue.size(), 2u);
  // Byte 24 is the first after the header. The settings are read anew for each broadcast, so the
  // change shows without rebuilding the engine.
  EXPECT_EQ(SendQueue[1].Bytes()[24], '\x01');
}

TEST_F(Broadcast, OneSharedCopyPerLiveSessionInSlotOrder) {
  TScriptedConn c5(105), c99(199), c42(142);
  TakeSlot(5, c5);
  TakeSlot(99, c99).Overflowed = true;  // still receives
  TakeSlot(42, c42);
  c42.UserValue = MAX_SESSIONS;  // no valid slot index: skipped
  // The sender is slot 5, and it is among the receivers expected below: a broadcast also goes back
  // to the peer it came from.
  engine_.TakePeerBytes(UserSessions[5], Packet("hello"));

  ASSERT_EQ(SendQueue.size(), 3u);
  const int expectedIndex[] = {0, 5, 99};
  const int expectedHandle[] = {100, 105, 199};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(SendQueue[i].SessionIndex, expectedIndex[i]);
    EXPECT_EQ(SendQueue[i].SockHandle, expectedHandle[i]);
    EXPECT_EQ(SendQueue[i].Data.get(), SendQueue[0].Data.get());  // built once
  }
}

TEST_F(Broadcast, LogLineShowsNameAndTextBeforeFiltering) {
  engine_.ChatFilter = PreparedWords({"www"});
  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  // nameLength goes into the header as given and need not fit name, so 0 hides the "S1" that is
  // still in the field. In "\x81\x81\xFE" the first two bytes pair up as one character, and only
  // the third is left alone and escaped.
  const struct {
    bool logShowMsg;
    uint8_t nameLength;
    std::string name;
    std::vector<std::string> expected;
  } cases[] = {
      {true, 2, "S1", {Gbk("[广播-S1]hi www")}},
      {false, 2, "S1", {}},
      {true, 0, "S1", {Gbk("[广播-]hi www")}},
      {true, 25, twenty, {Gbk("[广播-ABCDEFGHIJKLMNOPQRST]hi www")}},  // out of range: the 20
      {true, 2, Gbk("你"), {Gbk("[广播-你]hi www")}},
      // A lead byte alone at the end would make one character of itself and the "]".
      {true, 3, "S1\x81", {Gbk("[广播-S1\\x81]hi www")}},
      {true, 3, "\x81\x81\xFE", {Gbk("[广播-") + "\x81\x81\\xfe]hi www"}},
      {true, 20, twenty.substr(0, 19) + "\xB0", {Gbk("[广播-ABCDEFGHIJKLMNOPQRS\\xb0]hi www")}},
  };
  for (const auto& c : cases) {
    SendQueue.clear();
    ServerConfig.LogShowMsg = c.logShowMsg;
    const std::string body = kPrefix + "hi www";
    engine_.TakePeerBytes(UserSessions[0],
                          HeaderBytes(body.size(), c.nameLength, c.name, 1) + body);
    EXPECT_EQ(TakePendingLog(), c.expected) << int(c.nameLength) << " " << c.name;
    EXPECT_EQ(SendQueue.size(), 1u);  // filtered and sent either way
  }
}

TEST_F(Broadcast, OnlyIdentOneWithAWholePrefixIsSent) {
  ServerConfig.LogShowMsg = true;
  // Four packets arrive in one call. The three that are refused are stepped over by their own
  // Length, so the good one behind them is still found.
  std::string item = Packet("not a broadcast", 2);
  item += HeaderBytes(5, 2, "S1", 1) + "12345";  // body shorter than the prefix
  item += HeaderBytes(0, 2, "S1", 1);
  item += Packet("");  // exactly the prefix: empty text
  engine_.TakePeerBytes(UserSessions[0], item);

  ASSERT_EQ(SendQueue.size(), 1u);
  const std::string_view out = SendQueue[0].Bytes();
  ASSERT_EQ(out.size(), 24u + 13u);
  EXPECT_EQ(out.substr(0, 2), std::string("\x0D\x00", 2));
  EXPECT_EQ(TakePendingLog(), std::vector<std::string>{Gbk("[广播-S1]")});
}

TEST_F(Broadcast, TextLengthenedPastSixtyFourKibibytesIsCutAtACharacterBoundary) {
  engine_.ChatFilter = PreparedWords({"a"});
  const std::string cao = Gbk("草");
  std::string text = "b" + std::string(30000, 'a');
  for (int i = 0; i < 10000; ++i) text += cao;
  // Length is 16 bits: 65535 less the 13 bytes before the text leaves 65522. The leading "b" makes
  // the offset of the double-byte characters odd (60001), so the cut falls back to 60001 + 2760 *
  // 2 = 65521.
  Send(text);  // filtered: 1 + 60000 + 20000 bytes; 65522 would split a character

  ASSERT_EQ(SendQueue.size(), 1u);
  const std::string_view out = SendQueue[0].Bytes();
  const TPacketHeader h = TPacketHeader::Decode(out.data());
  EXPECT_EQ(h.Length, out.size() - 24);
  EXPECT_EQ(h.Length, 13u + 65521u);
  EXPECT_EQ(out.substr(out.size() - 2), cao);
}

TEST_F(Broadcast, AFailureIsLoggedAndTheNextPacketGoesOn) {
  class TFailingOnce : public TRelayEngine {
   public:
    using TRelayEngine::TRelayEngine;
    // While this is null no send fails. The failed flag makes the first send to that session throw
    // and lets later ones through.
    const TUserSession* failFor = nullptr;
    bool failed = false;
    void SendToSession(TUserSession& session, const TSharedBytes& packet) override {
      if (&session == failFor && !failed) {
        failed = true;
        throw std::runtime_error("queue full");
      }
      TRelayEngine::SendToSession(session, packet);
    }
  } engine(UserSessions, SendQueue, ServerConfig, RelayStats, Log);
  TScriptedConn c5(105);
  engine.failFor = &TakeSlot(5, c5);
  // Slot 0 gets "one" before slot 5 throws, and slot 5 never gets it. The exception ends that
  // packet alone; "two" from the same call reaches both.
  engine.TakePeerBytes(UserSessions[0], Packet("one") + Packet("two"));

  EXPECT_EQ(TakePendingLog(), (std::vector<std::string>{
                                  "[Exception] TUserEngine::ProcessUserMessage", "queue full"}));
  ASSERT_EQ(SendQueue.size(), 3u);  // slot 0 of the first, then both of the second
  EXPECT_EQ(SendQueue[0].SessionIndex, 0);
  EXPECT_EQ(SendQueue[1].SessionIndex, 0);
  EXPECT_EQ(SendQueue[2].SessionIndex, 5);
  EXPECT_EQ(SendQueue[2].Bytes().substr(37), "two");
}
