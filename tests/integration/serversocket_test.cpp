// The server socket component against real loopback peers, on the test's own event loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Peer.h"
#include "platform/Errors.h"
#include "platform/ServerSocket.h"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until done() holds; false when the deadline comes first.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = Peer::kPatience) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Looked at only after done() has failed, so a condition that already holds succeeds even with
    // a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A few turns of the event loop. Socket notifications are level-triggered, so anything that
// would fire keeps firing on every one of them.
void Pump() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Whether one turn of the event loop finds anything to do.
bool LoopHasWork() {
  // Without WaitForMoreEvents the dispatcher returns at once, and its result says whether it
  // handled anything. False therefore means the loop would have slept.
  return QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // i * 131 alone repeats every 256 bytes, so a lost block of that size would go unseen. Adding i
  // / 256 shifts each block: byte 0 is 0 and byte 256 is 1. The pattern repeats only after 65536
  // bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return bytes;
}

int OpenDescriptors() {
  int count = 0;
  // The iterator's own descriptor is counted too. It is there on every call, so two counts can
  // still be compared.
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class ServerSocketTest : public testing::Test {
 protected:
  // What the connection said while its disconnect event ran. It has to be copied then, because a
  // closed connection answers with an empty address and port 0.
  struct Disconnect {
    TPeerConnection* socket;
    bool open;
    std::string address;
    int port;
    // Tells an event raised within the fixture's CloseConn from one that the event loop raised.
    bool insideCloseConn;
    size_t bytesReadBefore;
  };
  // Holds the code as it arrived, before a test's handler could set it to 0.
  struct Error {
    TPeerConnection* socket;
    TErrorEvent event;
    int code;
  };

  void SetUp() override {
    server.OnClientConnect = [this](TServerSocket*, TPeerConnection* s) {
      // Recorded before the hook runs, so that Connect still finds a connection which the hook
      // closes at once. Tests go on using these pointers after the close.
      connected.push_back(s);
      if (onConnect) onConnect(s);
    };
    server.OnClientRead = [this](TServerSocket*, TPeerConnection* s) {
      // The pending bytes are taken before the hook, so a hook that closes the connection loses
      // none of them.
      received[s] += s->ReadPending();
      if (onRead) onRead(s);
    };
    server.OnClientDisconnect = [this](TServerSocket*, TPeerConnection* s) {
      disconnects.push_back(
          {s, s->IsOpen(), s->PeerAddress(), s->PeerPort(), insideCloseConn, received[s].size()});
      // Asked again while the event runs, the close is only completed.
      s->CloseConn();
    };
    server.OnClientError = [this](TServerSocket*, TPeerConnection* s, TErrorEvent event,
                                  int& code) {
      // The code is passed by reference, and the handler's answer is what it leaves there: 0 means
      // dealt with. A code left set is reported to the application's handler after a reset, and
      // thrown as ESocketError from a failed write.
      errors.push_back({s, event, code});
      if (onError) onError(s, code);
    };
    Application::SetErrorHandler([this](const std::string& text) { reported.push_back(text); });
    server.SetActive(true);
  }

  void TearDown() override { Application::SetErrorHandler(nullptr); }

  // Connects a peer and waits for the server to admit it.
  TPeerConnection* Connect(Peer& peer, const Peer::Options& options = {}) {
    // The list only grows, so a longer one means that a new peer was admitted, even if it has been
    // closed since.
    const size_t before = connected.size();
    peer = Peer(server.LocalPort(), options);
    // Null means that no peer was admitted in time. The callers assert on it before using the
    // connection.
    if (!WaitUntil([&] { return connected.size() > before; })) return nullptr;
    return connected.back();
  }

  void CloseConn(TPeerConnection* s) {
    // The flag is up only for the length of the call, so a disconnect that came later from the
    // loop would be recorded as false.
    insideCloseConn = true;
    s->CloseConn();
    insideCloseConn = false;
  }

  // What the relay's own error handler does.
  static void CloseAndClear(TPeerConnection* s, int& code) {
    if (s->IsOpen()) s->CloseConn();
    code = 0;
  }

  TServerSocket server;
  std::vector<TPeerConnection*> connected;
  std::map<TPeerConnection*, std::string> received;
  std::vector<Disconnect> disconnects;
  std::vector<Error> errors;
  std::vector<std::string> reported;
  bool insideCloseConn = false;
  std::function<void(TPeerConnection*)> onConnect, onRead;
  std::function<void(TPeerConnection*, int&)> onError;
};

TEST_F(ServerSocketTest, DeliversThePeerAndItsBytesThenOneDisconnectWhenItCloses) {
  Peer peer;
  TPeerConnection* s = Connect(peer, {.localAddress = "127.0.0.2"});
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  EXPECT_GT(s->SockHandle(), 0);
  EXPECT_EQ(s->UserValue, 0);
  EXPECT_EQ(s->PeerAddress(), "127.0.0.2");
  EXPECT_EQ(s->PeerPort(), peer.LocalPort());
  EXPECT_EQ(server.ActiveConnections(), 1);

  // Far more than one read takes: every byte must come, once and in order.
  const std::string body = Pattern(600 * 1024);
  size_t offered = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Both ends live on this thread, so sending everything in one blocking call could wait forever
    // on full buffers. Each round offers what is left and then lets the loop read.
    offered += peer.SendSome(std::string_view(body).substr(offered));
    return received[s].size() >= body.size();
  }));
  // Compared inside EXPECT_TRUE so that a failure does not print 600 KiB twice.
  EXPECT_TRUE(received[s] == body) << "the bytes came corrupted, " << received[s].size();

  // The last bytes and the close arrive together: the bytes first.
  peer.Send("tail");
  peer.ShutdownWrite();
  ASSERT_TRUE(WaitUntil([&] { return !disconnects.empty(); }));
  Pump();
  ASSERT_EQ(disconnects.size(), 1u);
  // All 614400 bytes of the body and the 4 of "tail" must have been read by the time the
  // disconnect event runs.
  EXPECT_EQ(disconnects[0].bytesReadBefore, body.size() + 4);
  EXPECT_EQ(received[s].substr(body.size()), "tail");
  EXPECT_TRUE(disconnects[0].open);
  EXPECT_EQ(disconnects[0].address, "127.0.0.2");
  EXPECT_EQ(disconnects[0].port, peer.LocalPort());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(server.ActiveConnections(), 0);
  EXPECT_TRUE(peer.WaitForClose());
}

TEST_F(ServerSocketTest, ANewPeerGivenTheSameDescriptorIsNeverTakenForTheOldOne) {
  std::vector<int> handles;
  int descriptor = -1;
  for (int round = 0; round < 3; ++round) {
    Peer peer;
    TPeerConnection* s = Connect(peer);
    ASSERT_NE(s, nullptr);
    const int fd = ServerSideDescriptor(peer);
    ASSERT_GE(fd, 0);
    if (round > 0) {
      // A precondition of the test: the system gives out the lowest free descriptor, so the new
      // connection gets the number just released. Without that reuse, different handles would
      // prove nothing.
      EXPECT_EQ(fd, descriptor) << "the kernel reused the descriptor";
    }
    descriptor = fd;
    handles.push_back(s->SockHandle());
    CloseConn(s);
    EXPECT_EQ(s->SockHandle(), -1);
  }
  for (size_t i = 1; i < handles.size(); ++i) {
    EXPECT_GT(handles[i], 0);
    EXPECT_NE(handles[i], handles[i - 1]) << "identities are never shared";
  }
}

// Where CloseConn is called from: plain code, or inside one of the server's own events for that
// connection.
enum class CloseFrom { Outside, ConnectEvent, ReadEvent };

class CloseConnTest : public ServerSocketTest, public testing::WithParamInterface<CloseFrom> {};

TEST_P(CloseConnTest, RaisesTheDisconnectInsideTheCallWhileThePeerIsStillReadable) {
  // In this case Connect returns a connection that is already closed, and the common checks at the
  // end are all that is left to do.
  if (GetParam() == CloseFrom::ConnectEvent) onConnect = [this](auto s) { CloseConn(s); };
  if (GetParam() == CloseFrom::ReadEvent) onRead = [this](auto s) { CloseConn(s); };

  Peer peer;
  TPeerConnection* s = Connect(peer);
  ASSERT_NE(s, nullptr);
  if (GetParam() == CloseFrom::ReadEvent) {
    peer.Send("hello");
    ASSERT_TRUE(WaitUntil([&] { return !disconnects.empty(); }));
    EXPECT_EQ(received[s], "hello");
  }
  if (GetParam() == CloseFrom::Outside) {
    CloseConn(s);
    // From here on the closed object must take every call quietly: empty or zero answers, nothing
    // written, and no second event from the second CloseConn.
    EXPECT_FALSE(s->IsOpen());
    EXPECT_EQ(s->SockHandle(), -1);
    EXPECT_EQ(s->PeerAddress(), "");
    EXPECT_EQ(s->PeerPort(), 0);
    EXPECT_EQ(s->WriteBytes("late"), 0);
    EXPECT_EQ(s->ReadPending(), "");
    s->NotifyWhenWritable(true);
    s->CloseConn();
  }

  // Gives a stray second event the chance to come before exactly one is demanded.
  Pump();
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].socket, s);
  EXPECT_TRUE(disconnects[0].insideCloseConn);
  EXPECT_TRUE(disconnects[0].open);
  EXPECT_EQ(disconnects[0].address, "127.0.0.1");
  EXPECT_EQ(disconnects[0].port, peer.LocalPort());
  EXPECT_EQ(server.ActiveConnections(), 0);
  EXPECT_TRUE(peer.WaitForClose());
}

INSTANTIATE_TEST_SUITE_P(Where, CloseConnTest,
                         testing::Values(CloseFrom::Outside, CloseFrom::ConnectEvent,
                                         CloseFrom::ReadEvent));

TEST_F(ServerSocketTest, AConnectionClosedByAnEarlierEventOfTheSameTurnGetsNoEventOfItsOwn) {
  Peer peers[2];
  TPeerConnection* sockets[2];
  for (int i = 0; i < 2; ++i) {
    sockets[i] = Connect(peers[i]);
    ASSERT_NE(sockets[i], nullptr);
  }
  // Whichever is read first closes the other, whose bytes are waiting too.
  std::map<TPeerConnection*, int> reads;
  onRead = [&](TPeerConnection* s) {
    ++reads[s];
    TPeerConnection* other = s == sockets[0] ? sockets[1] : sockets[0];
    if (other->IsOpen()) CloseConn(other);
  };
  for (Peer& peer : peers) peer.Send("x");
  // Both readable before the loop turns, so that one turn finds both.
  for (Peer& peer : peers) {
    // Asks the kernel about the server's end of each connection, so both bytes have really arrived
    // while the server has not yet read either.
    pollfd waiting{ServerSideDescriptor(peer), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, static_cast<int>(Peer::kPatience.count())), 1);
  }

  Pump();
  ASSERT_EQ(disconnects.size(), 1u);
  // The order of the two reads is not fixed, so the test finds out afterwards which one was closed
  // and checks each for its part.
  TPeerConnection* const closed = disconnects[0].socket;
  TPeerConnection* const kept = closed == sockets[0] ? sockets[1] : sockets[0];
  EXPECT_TRUE(disconnects[0].insideCloseConn);
  EXPECT_EQ(reads[closed], 0) << "a closed connection must get no read event";
  EXPECT_EQ(reads[kept], 1);
  EXPECT_EQ(received[kept], "x");
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(kept->IsOpen());
  EXPECT_EQ(server.ActiveConnections(), 1);
  EXPECT_TRUE(peers[closed == sockets[0] ? 0 : 1].WaitForClose());
}

// The three answers a handler can give to a reset: close and clear the code, clear the code only,
// or leave the code set.
enum class OnReset { CloseAndClear, KeepOpen, LeaveCodeSet };

class PeerResetTest : public ServerSocketTest, public testing::WithParamInterface<OnReset> {};

TEST_P(PeerResetTest, ComesAsAnErrorEventAfterTheBytesSentBeforeIt) {
  // LeaveCodeSet matches neither line, so no hook is installed and the code stays ECONNRESET.
  if (GetParam() == OnReset::CloseAndClear) onError = CloseAndClear;
  if (GetParam() == OnReset::KeepOpen) onError = [](auto, int& code) { code = 0; };

  Peer peer;
  TPeerConnection* s = Connect(peer);
  ASSERT_NE(s, nullptr);
  peer.Send("last words");
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
  Pump();

  EXPECT_EQ(received[s], "last words");
  ASSERT_EQ(errors.size(), 1u) << "a broken connection must not keep firing";
  EXPECT_EQ(errors[0].socket, s);
  EXPECT_EQ(errors[0].event, eeDisconnect);
  EXPECT_EQ(errors[0].code, ECONNRESET);

  if (GetParam() == OnReset::CloseAndClear) {
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(server.ActiveConnections(), 0);
    EXPECT_TRUE(reported.empty());
    return;
  }
  // Without a handler that closes it, a reset connection stays open and counted. The disconnect
  // event comes only with the explicit CloseConn at the end.
  ASSERT_TRUE(disconnects.empty());
  EXPECT_TRUE(s->IsOpen());
  EXPECT_EQ(server.ActiveConnections(), 1);
  if (GetParam() == OnReset::LeaveCodeSet) {
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("Connection reset"), std::string::npos) << reported[0];
  } else {
    EXPECT_TRUE(reported.empty());
  }
  s->CloseConn();
  EXPECT_EQ(disconnects.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Handler, PeerResetTest,
                         testing::Values(OnReset::CloseAndClear, OnReset::KeepOpen,
                                         OnReset::LeaveCodeSet));

TEST_F(ServerSocketTest, AResetConnectionKeptOpenLeavesTheLoopIdle) {
  onError = [](auto, int& code) { code = 0; };
  int writable = 0;
  server.OnClientWrite = [&](TServerSocket*, TPeerConnection*) { ++writable; };
  Peer peer;
  TPeerConnection* s = Connect(peer);
  ASSERT_NE(s, nullptr);
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
  Pump();
  // A broken socket reports its hang-up on every turn to whatever still watches it.
  EXPECT_FALSE(LoopHasWork()) << "the loop keeps waking for the broken connection";

  // Asked for, the write event still comes, once, and the loop is idle again after it.
  s->NotifyWhenWritable(true);
  // The broken socket counts as writable at once, so the request is met. It must lapse with that
  // one event, or the loop would wake on every turn.
  ASSERT_TRUE(WaitUntil([&] { return writable == 1; }));
  Pump();
  EXPECT_EQ(writable, 1);
  EXPECT_FALSE(LoopHasWork()) << "the loop keeps waking after the write event";
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(s->IsOpen());
}

TEST_F(ServerSocketTest, WritesWhatTheSocketTakesAndTellsWhenItCanTakeMore) {
  Peer::Options smallWindow;
  smallWindow.receiveBuffer = 4096;
  Peer peer;
  TPeerConnection* s = Connect(peer, smallWindow);
  ASSERT_NE(s, nullptr);
  const int small = 4096;
  // The server's end is in this process, so its send buffer can be shrunk directly. With both
  // buffers small, 1 MiB cannot fit.
  ASSERT_EQ(setsockopt(ServerSideDescriptor(peer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  // The peer reads nothing yet: the socket takes part of the bytes, then none.
  const std::string bytes = Pattern(1024 * 1024);
  const int first = s->WriteBytes(bytes);
  ASSERT_GT(first, 0);
  ASSERT_LT(static_cast<size_t>(first), bytes.size());
  size_t taken = static_cast<size_t>(first);
  int r = 0;
  // The kernel may pass bytes on to the peer between calls, so several writes can succeed in part
  // before -1 says that nothing more fits. The bound of 1000 keeps a socket that never fills from
  // looping forever.
  for (int i = 0; i < 1000 && (r = s->WriteBytes(std::string_view(bytes).substr(taken))) > 0; ++i) {
    taken += static_cast<size_t>(r);
  }
  ASSERT_EQ(r, -1);

  // The handler asks again from the event: the request must have been dropped before it.
  int writable = 0;
  server.OnClientWrite = [&](TServerSocket*, TPeerConnection* w) {
    EXPECT_EQ(w, s);
    // Only the first event asks again, so exactly two are due. If the server dropped the request
    // after the handler instead of before, the second would be lost.
    if (++writable == 1) w->NotifyWhenWritable(true);
  };
  s->NotifyWhenWritable(true);
  // Reading makes room for the write event, and shows that the peer got just the bytes counted as
  // taken.
  EXPECT_TRUE(peer.Receive(taken) == bytes.substr(0, taken)) << "refused bytes must not be kept";
  ASSERT_TRUE(WaitUntil([&] { return writable == 2; }));
  Pump();
  EXPECT_EQ(writable, 2);

  // Asked for and withdrawn before the loop turns, so no third event may come.
  s->NotifyWhenWritable(true);
  s->NotifyWhenWritable(false);
  Pump();
  EXPECT_EQ(writable, 2);
  EXPECT_TRUE(errors.empty());
}

class WriteAfterResetTest : public ServerSocketTest, public testing::WithParamInterface<bool> {};

TEST_P(WriteAfterResetTest, ReportsTheFailureClosesOnceAndRaisesNoSignal) {
  const bool handlerClears = GetParam();
  // The reset itself is let be, so that the next send meets a socket already dead.
  onError = [&](TPeerConnection* s, int& code) {
    // The fixture records the error before calling this hook, so the last entry is the one being
    // handled.
    if (errors.back().event == eeDisconnect) {
      code = 0;
    } else if (handlerClears) {
      CloseAndClear(s, code);
    }
  };

  Peer peer;
  TPeerConnection* s = Connect(peer);
  ASSERT_NE(s, nullptr);
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
  ASSERT_EQ(errors[0].event, eeDisconnect);

  // The process's default action for SIGPIPE would end the test here.
  if (handlerClears) {
    EXPECT_EQ(s->WriteBytes("notice"), -1);
  } else {
    // With the code left set, the failure reaches the caller as an exception. The checks below
    // hold for both cases: the connection is closed with one disconnect, even when the handler did
    // not close it.
    EXPECT_THROW(s->WriteBytes("notice"), ESocketError);
  }
  EXPECT_FALSE(s->IsOpen());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].event, eeSend);
  // The read that reported the reset has already used up ECONNRESET, so a send on the dead socket
  // gives EPIPE.
  EXPECT_EQ(errors[1].code, EPIPE);
  EXPECT_EQ(disconnects.size(), 1u);
  Pump();
  EXPECT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(server.ActiveConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(HandlerClearsCode, WriteAfterResetTest, testing::Bool());

TEST_F(ServerSocketTest, GoingInactiveClosesEveryoneWithoutDisconnectEventsAndCanRestartAtOnce) {
  Peer peers[3];
  std::vector<TPeerConnection*> sockets;
  for (Peer& peer : peers) {
    sockets.push_back(Connect(peer));
    ASSERT_NE(sockets.back(), nullptr);
  }
  // Read while the server is active, because an inactive one answers 0.
  const uint16_t port = server.LocalPort();

  server.SetActive(false);
  for (TPeerConnection* s : sockets) EXPECT_FALSE(s->IsOpen());
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.LocalPort(), 0);
  EXPECT_EQ(server.ActiveConnections(), 0);
  for (Peer& peer : peers) EXPECT_TRUE(peer.WaitForClose());
  Pump();
  // Unlike CloseConn, going inactive raises no disconnect events, so an owner has to clear its own
  // records of the peers.
  EXPECT_TRUE(disconnects.empty());
  EXPECT_EQ(Peer().Connect(port), ECONNREFUSED);

  // The closed connections still hold the port; the listener must bind it all the same.
  server.Port = port;
  // The same port is asked for by number, so a bind refused because of the old connections would
  // show here.
  ASSERT_NO_THROW(server.SetActive(true));
  EXPECT_EQ(server.LocalPort(), port);
  Peer again;
  TPeerConnection* s = Connect(again);
  ASSERT_NE(s, nullptr);
  again.Send("ping");
  ASSERT_TRUE(WaitUntil([&] { return received[s] == "ping"; }));
}

TEST_F(ServerSocketTest, ListenFailureRaisesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
  };
  // Addresses must be numeric: even "localhost" is refused, not looked up.
  const Case cases[] = {
      {"port held by a live listener", "0.0.0.0", server.LocalPort()},
      {"address that does not parse", "256.1.2.3", 0},
      {"host name", "localhost", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TServerSocket other;
    other.Address = c.address;
    other.Port = c.port;
    const int before = OpenDescriptors();
    EXPECT_THROW(other.SetActive(true), ESocketError);
    EXPECT_FALSE(other.Active());
    EXPECT_EQ(other.LocalPort(), 0);
    // A socket opened before the failure must be closed again, or each failed start would leak a
    // descriptor.
    EXPECT_EQ(OpenDescriptors(), before);

    // The same object must start once its settings are good, so a failure leaves no state that
    // blocks a retry.
    other.Address = "0.0.0.0";
    other.Port = 0;
    EXPECT_NO_THROW(other.SetActive(true));
    EXPECT_TRUE(other.Active());
  }
}

// Lowers the process's descriptor limit and takes every descriptor left under it; gives all
// back when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    // The limit is one above the highest number allowed. If the highest in use is 20, the limit
    // becomes 28 and 21 to 27 are still free, which keeps the loop below short.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // dup takes the lowest free number each time, so gaps below the highest are filled as well,
    // until it fails.
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    // Read straight after the failing dup, before another call can change errno. It confirms that
    // the limit was the reason.
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

TEST_F(ServerSocketTest, TurnsPeersAwayWhenOutOfDescriptorsInsteadOfSpinning) {
  // Both wait in the listen queue; the second needs the spare descriptor back after the first.
  std::vector<std::pair<std::string, int>> turnedAway;
  server.OnClientTurnedAway = [&](TServerSocket*, const std::string& address, int error) {
    turnedAway.emplace_back(address, error);
  };
  // Both connect before the descriptors run out, since the peers' own sockets need some too. The
  // kernel completes the connections without the server having accepted them.
  Peer first(server.LocalPort());
  Peer second(server.LocalPort());
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Exhausted());
    // A zero wait only looks, so the time is spent turning the loop, where the server does its
    // work.
    EXPECT_TRUE(WaitUntil([&] { return first.WaitForClose(0ms) && second.WaitForClose(0ms); }));
  }
  EXPECT_TRUE(connected.empty());
  // Each is told, so that the operator hears of it.
  EXPECT_EQ(turnedAway, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", EMFILE},
                                                                  {"127.0.0.1", EMFILE}}));

  Peer later;
  // With the descriptors given back, the server admits peers as before. The count of one shows
  // that neither of the two turned away was ever admitted.
  ASSERT_NE(Connect(later), nullptr);
  EXPECT_EQ(connected.size(), 1u);
}

}  // namespace
