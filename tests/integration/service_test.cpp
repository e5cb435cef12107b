// The relay service without a window, in the test's own process, with real loopback peers:
// the lifecycle, the dispatch, and work that outlives or predates the connection it came from.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "EventLoop.h"
#include "Peer.h"
#include "Ports.h"
#include "TempDir.h"
#include "engine/RelayEngine.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/RelayService.h"

namespace {

using namespace std::chrono_literals;

const std::string kPrefix = "\x01\x02\x03\x04\x05\x06";

std::string U(const char* utf8) {
  return Gbk(utf8);
}

// Loads the settings as the program does and waits for them: whether they are in force, or
// nothing when they did not come.
std::optional<bool> Load(TRelayService& service) {
  std::optional<bool> loaded;
  const QMetaObject::Connection c =
      QObject::connect(&service, &TRelayService::SettingsLoaded, [&](bool ok) { loaded = ok; });
  service.LoadSettings();
  PumpUntil([&] { return loaded.has_value(); });
  QObject::disconnect(c);
  return loaded;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("跨服广播配置.ini", U("[配置]\r\n端口=0\r\n广播消息显示=1\r\n"));
    service_ = std::make_unique<TRelayService>(log_, TSettingsFiles(dir_.Path()));
    ASSERT_EQ(Load(*service_), true);
    (void)Log();  // what was loaded: the end-to-end tests read those lines
  }
  void TearDown() override {
    service_->StopService();
    service_.reset();
  }

  uint16_t Start() {
    service_->StartService();
    EXPECT_TRUE(service_->Running());
    return service_->ListeningPort();
  }

  // Connects and waits until the service has taken the peer into a slot.
  Peer Admit() {
    const int before = Used();
    Peer peer(service_->ListeningPort());
    EXPECT_TRUE(PumpUntil([&] { return Used() == before + 1; }));
    return peer;
  }
  int Used() const { return CountUsedSessions(service_->UserSessions()); }

  // The slot of a connected peer, found by the address it connects from.
  const TUserSession& SlotOf(const Peer& peer) {
    for (const TUserSession& s : service_->UserSessions()) {
      if (s.Used && s.Socket && s.Socket->PeerPort() == peer.LocalPort()) return s;
    }
    throw std::runtime_error("no slot");
  }

  std::vector<std::string> Log() { return log_.TakePending(); }

  // As an editor saves: a reload reads the old content or the new, never half of it.
  void Replace(const std::string& name, const std::string& bytes) {
    dir_.Write(name + ".new", bytes);
    std::filesystem::rename(dir_.File(name + ".new"), dir_.File(name));
  }

  TempDir dir_;
  TLogQueue log_;
  std::unique_ptr<TRelayService> service_;
};

TEST_F(ServiceTest, StartsStopsAndStartsAgainWithItsLinesAndItsState) {
  const uint16_t port = Start();
  EXPECT_NE(port, 0) << "the port the listener holds, not the configured 0";
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务完成..."),
                                             U("监听 0.0.0.0:") + std::to_string(port)}));
  ASSERT_TRUE(service_->UserEngine());
  Peer peer = Admit();
  EXPECT_EQ(service_->ConnectionCount(), 1);
  (void)Log();

  service_->StopService();
  EXPECT_FALSE(service_->Running());
  EXPECT_FALSE(service_->UserEngine());
  EXPECT_EQ(service_->ListeningPort(), 0);
  EXPECT_EQ(service_->ConnectionCount(), 0);
  EXPECT_EQ(Used(), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       U("正在停止服务..."),
                       "(127.0.0.1:" + std::to_string(peer.LocalPort()) + U(")断开连接..."),
                       U("停止服务完成...")}));
  EXPECT_TRUE(peer.WaitForClose());

  // Stopping again, or starting while running, changes nothing and logs nothing.
  service_->StopService();
  EXPECT_TRUE(Log().empty());
  const uint16_t again = Start();
  EXPECT_TRUE(service_->StartService());
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务完成..."),
                                             U("监听 0.0.0.0:") + std::to_string(again)}));
}

TEST_F(ServiceTest, APortInUseFailsTheStartWithoutAnEngineAndCanBeRetried) {
  auto other = std::make_unique<PortHolder>();
  ASSERT_TRUE(other->Holding());
  const uint16_t port = other->Port();
  service_->SetPortOverride(port);
  int failures = 0;
  QObject::connect(service_.get(), &TRelayService::StartFailed, [&] { ++failures; });
  EXPECT_FALSE(service_->StartService());
  EXPECT_FALSE(service_->Running());
  EXPECT_FALSE(service_->UserEngine());
  EXPECT_EQ(failures, 1);
  // The fixed line, then why: the address, the port and the system's word.
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务失败..."),
                                             "cannot listen on 0.0.0.0:" + std::to_string(port) +
                                                 ": bind: Address already in use (98)"}));
  other.reset();
  EXPECT_TRUE(service_->StartService());
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(service_->ListeningPort(), port);
}

TEST_F(ServiceTest, DispatchRunsOnlyWhileWorkIsQueued) {
  Start();
  Peer peer = Admit();
  EXPECT_FALSE(service_->DecodeTimer().isActive());
  peer.Send(std::string(5, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return SlotOf(peer).RecvBuffer.ReadableBytes() == 5; }))
      << "the bytes reach the peer's record";
  EXPECT_TRUE(service_->SendQueue().empty());
  EXPECT_FALSE(service_->DecodeTimer().isActive());
}

// A peer that sends one whole broadcast and leaves at once, however it leaves: the broadcast is
// relayed, and its line comes before the peer's disconnect line. Many rounds, as the close may
// be seen in the same turn of the loop as the data or in a later one.
TEST_F(ServiceTest, ABroadcastSentJustBeforeTheCloseIsStillRelayedAndLoggedFirst) {
  Start();
  Peer reader = Admit();
  TPacketReader received;
  enum class Leave { Close, HalfClose, Reset };
  int round = 0;
  for (const Leave leave : {Leave::Close, Leave::HalfClose, Leave::Reset}) {
    for (int i = 0; i < 15; ++i, ++round) {
      SCOPED_TRACE(round);
      Peer sender = Admit();
      const uint16_t senderPort = sender.LocalPort();
      (void)Log();
      const std::string text = "last words " + std::to_string(round);
      sender.Send(EncodeBroadcast("S", kPrefix, text));
      if (leave == Leave::Close) sender.Close();
      if (leave == Leave::HalfClose) sender.ShutdownWrite();
      if (leave == Leave::Reset) {
        // A reset counts only after the relay has read the bytes.
        ASSERT_TRUE(PumpUntil([&] { return log_.HasPending(); }));
        sender.Reset();
      }
      ASSERT_TRUE(PumpUntil([&] { return Used() == 1; }));
      const std::vector<std::string> log = Log();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0], U("[广播-S]") + text);
      EXPECT_EQ(log[1], "(127.0.0.1:" + std::to_string(senderPort) + U(")断开连接..."));
      ASSERT_TRUE(PumpUntil([&] {
        received.Append(reader.Receive(1, 1ms));
        return received.Buffered() > 0 && received.Next().has_value();
      })) << "the reader gets the broadcast";
    }
  }
}

// A peer that sends and leaves before the relay has read it: the relay meets the close first
// in a send that fails, and the bytes still wait in the kernel. They are read before the
// connection goes, relayed at the next dispatch, and logged before the disconnect line.
TEST_F(ServiceTest, LastWordsStillUnreadWhenASendFindsThePeerGoneAreRelayedFirst) {
  Start();
  Peer reader = Admit();
  const std::string other = EncodeBroadcast("R", kPrefix, "to everyone");
  const TPacketHeader otherHeader = TPacketHeader::Decode(other.data());
  const std::string_view otherBody = std::string_view(other).substr(TPacketHeader::Size);
  struct Row {
    const char* name;
    bool reset;  // else an orderly close: the first send to it draws the reset
  };
  for (const Row& row : {Row{"reset", true}, Row{"close", false}}) {
    SCOPED_TRACE(row.name);
    Peer sender = Admit();
    const uint16_t senderPort = sender.LocalPort();
    const TUserSession& senderSlot = SlotOf(sender);
    (void)Log();
    const std::string text = std::string("last words after a ") + row.name;
    sender.Send(EncodeBroadcast("S", kPrefix, text));
    if (row.reset) {
      sender.Reset();
    } else {
      sender.Close();
    }
    // Sends to everyone before the loop has seen the sender's data or its close.
    for (int i = 0; i < 3 && senderSlot.Socket != nullptr; ++i) {
      std::this_thread::sleep_for(20ms);
      service_->UserEngine()->SendToAll(otherHeader, otherBody);
      service_->Dispatch();
    }
    ASSERT_TRUE(PumpUntil([&] { return Used() == 1; }));
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], U("[广播-S]") + text);
    EXPECT_EQ(log[1], "(127.0.0.1:" + std::to_string(senderPort) + U(")断开连接..."));
    TPacketReader received;
    ASSERT_TRUE(PumpUntil([&] {
      received.Append(reader.Receive(1, 1ms));
      while (const auto packet = received.Next()) {
        if (packet->first.NameText() == "S") return true;
      }
      return false;
    })) << "the reader gets the sender's broadcast";
  }
}

// The identity of a connection is not its descriptor: a new peer given the same slot and the
// same descriptor as one that has gone is never handed that one's work.
TEST_F(ServiceTest, WorkOfAPeerThatHasGoneNeverReachesTheNextPeerInItsSlot) {
  Start();
  const std::string stale = EncodeBroadcast("OLD", kPrefix, "stale");
  for (const bool inSendQueue : {false, true}) {
    SCOPED_TRACE(inSendQueue ? "send queue" : "its record");
    Peer first = Admit();
    const TUserSession& slot = SlotOf(first);
    const int index = static_cast<int>(&slot - service_->UserSessions().data());
    const int32_t oldHandle = slot.SockHandle;
    const int oldDescriptor = ServerSideDescriptor(first);
    if (!inSendQueue) {
      // It leaves in the middle of a packet: the first ten bytes of a header wait in its record.
      first.Send(stale.substr(0, 10));
      ASSERT_TRUE(PumpUntil([&] { return slot.RecvBuffer.ReadableBytes() == 10; }));
    }
    first.Close();
    ASSERT_TRUE(PumpUntil([&] { return !slot.Used; }));

    Peer next = Admit();
    ASSERT_EQ(&SlotOf(next), &slot);
    ASSERT_EQ(ServerSideDescriptor(next), oldDescriptor) << "the kernel reused the descriptor";
    EXPECT_NE(slot.SockHandle, oldHandle);
    EXPECT_EQ(slot.RecvBuffer.ReadableBytes(), 0u);
    if (inSendQueue) {
      // A packet still owed to the peer that has gone.
      service_->SendQueue().push_back({index, oldHandle, MakeSharedBytes(stale)});
      service_->Dispatch();
    }

    // The new peer's own broadcast comes back whole, and nothing came before it.
    const std::string mine = EncodeBroadcast("NEW", kPrefix, "mine");
    next.Send(mine);
    TPacketReader got;
    ASSERT_TRUE(PumpUntil([&] {
      got.Append(next.Receive(1, 1ms));
      return got.Buffered() >= TPacketHeader::Size + 13 + 4;
    }));
    const auto packet = got.Next();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->first.NameText(), "NEW");
    EXPECT_EQ(packet->second.substr(TShowSettings::Size), kPrefix + "mine");
    next.Close();
    ASSERT_TRUE(PumpUntil([&] { return !slot.Used; }));
  }
}

// The echo of one broadcast of text from peer, as the relay sends it back: the text after the
// prefix, or "" when nothing came.
std::string Echo(Peer& peer, const std::string& text) {
  peer.Send(EncodeBroadcast("S", kPrefix, text));
  TPacketReader got;
  std::optional<std::pair<TPacketHeader, std::string>> packet;
  PumpUntil([&] {
    got.Append(peer.Receive(1, 1ms));
    packet = got.Buffered() > 0 ? got.Next() : std::nullopt;
    return packet.has_value();
  });
  return packet ? packet->second.substr(TShowSettings::Size + kPrefix.size()) : "";
}

// Reloads take effect in the order they were asked for, the later one's files winning, also
// when one is asked for while another is being read; until then the lists before serve.
TEST_F(ServiceTest, ReloadsTakeEffectInTheOrderAskedForAndTheLaterFilesWin) {
  Start();
  Peer peer = Admit();
  // The first one's whitelist takes a moment to read and index: the second comes meanwhile.
  std::string many;
  for (int i = 0; i < 300000; ++i) many += "10.1." + std::to_string(i) + "\r\n";
  Replace("跨服_IP白名单.txt", many + "127.0.0.1\r\n");
  Replace("跨服_字符过滤.txt", "first\r\n");
  service_->ReloadSettings();
  PumpFor(20ms);
  Replace("跨服_IP白名单.txt", "127.0.0.1\r\n127.0.0.9\r\n");
  Replace("跨服_字符过滤.txt", "second\r\n");
  service_->ReloadSettings();
  EXPECT_FALSE(service_->IsWhiteIP("127.0.0.9"));
  ASSERT_TRUE(PumpUntil([&] { return service_->IsWhiteIP("127.0.0.9"); }, 60s));
  PumpFor(100ms);
  EXPECT_TRUE(service_->IsWhiteIP("127.0.0.9"));
  EXPECT_FALSE(service_->IsWhiteIP("10.1.7"));
  // The last line tells the last change.
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind(U("重新加载配置: IP白名单 "), 0), 0u) << CodePage::ToUtf8(log.back());
  EXPECT_NE(log.back().find(U(" -> 2 条")), std::string::npos) << CodePage::ToUtf8(log.back());
  EXPECT_EQ(Echo(peer, "first second"), "first **");
}

// The settings dialog's Save: the values at once, the lists prepared off the loop and in force
// once ready, the ones before serving until then; one line says what changed.
TEST_F(ServiceTest, ListsTheDialogSavedTakeEffectOnceTheyAreReady) {
  Start();
  Peer peer = Admit();
  (void)Log();
  TServerConfig config = service_->ServerConfig();
  config.WhiteIPList.Add("127.0.0.8");
  config.ChatFilterList.Clear();
  config.ChatFilterList.Add("new");
  config.FontSize = 20;
  service_->SaveSettings(config);
  EXPECT_EQ(service_->ServerConfig().FontSize, 20);
  EXPECT_FALSE(service_->IsWhiteIP("127.0.0.8"));
  ASSERT_TRUE(PumpUntil([&] { return service_->IsWhiteIP("127.0.0.8"); }));
  EXPECT_TRUE(service_->IsWhiteIP("127.0.0.1"));
  EXPECT_EQ(Echo(peer, U("new 网站")), U("** 网站"));
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), U("保存配置: IP白名单 1 条 -> 2 条，字符过滤 17 条 -> 1 条，显示设置"));
}

}  // namespace
