// The connection handlers and the dispatch of queued work.
#include <cstdio>

#include "CodePage.h"
#include "Main.h"
#include "UsrEngn.h"

namespace {

// Folds only a to z, so no locale plays a part and other bytes must match exactly. Addresses are
// compared as text: "FE80::1" equals "fe80::1", but "::1" differs from "0:0:0:0:0:0:0:1".
bool SameAddressIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

// An empty list admits nobody, since the loop then finds no match.
bool TFrmMain::IsWhiteIP(const std::string& address) const {
  for (const std::string& entry : ServerConfig.WhiteIPList) {
    if (SameAddressIgnoringAsciiCase(entry, address)) return true;
  }
  return false;
}

// A connection must pass the white list, then the test for a started service, then find a free
// slot; failing any of these closes it with UserValue still at -1.
void TFrmMain::ServerSocketClientConnect(TServerSocket*, TCustomWinSocket* Socket) {
  Socket->UserValue = -1;
  const std::string address = Socket->PeerAddress();
  if (!IsWhiteIP(address)) {
    AddLogMsg(Gbk("非法服务器连接: ") + address);
    Socket->CloseConn();
    return;
  }
  if (!ServiceStarted) {
    AddLogMsg(Gbk("服务器未就绪: ") + address);
    Socket->CloseConn();
    return;
  }
  // Takes the free slot with the lowest index. With all MAX_SESSIONS in use, UserValue is still -1
  // after the loop, which is what the test below reads.
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& session = UserSessions[static_cast<size_t>(i)];
    if (session.Used) continue;
    session.Used = true;
    session.Socket = Socket;
    session.SockHandle = Socket->SockHandle();
    session.RemoteAddr = address;
    // The slot may have served an earlier connection, whose leftover bytes must not mix with the
    // new stream.
    session.RecvBuffer.Clear();
    session.SendBacklog.Clear();
    session.Reserved = 0;
    session.ErrorCount = 0;
    Socket->UserValue = i;
    break;
  }
  if (Socket->UserValue == -1) {
    AddLogMsg("Kick: " + address);
    Socket->CloseConn();
    return;
  }
  static const std::string kConnected = Gbk("(%s)连接成功...");
  std::string line = kConnected;
  line.replace(line.find("%s"), 2, address);
  AddLogMsg(line);
}

void TFrmMain::ServerSocketClientDisconnect(TServerSocket*, TCustomWinSocket* Socket) {
  const int32_t index = Socket->UserValue;
  const std::string address = Socket->PeerAddress();
  const int port = Socket->PeerPort();
  if (!IsValidSessionIndex(index)) return;
  ResetSession(UserSessions[static_cast<size_t>(index)]);
  static const std::string kDisconnected = Gbk("(%s:%d)断开连接...");
  std::string line = kDisconnected;
  // The port goes in first: the address stands before it in the template, and one such as
  // "fe80::1%docker0" would otherwise offer its own "%d" to the search.
  line.replace(line.find("%d"), 2, std::to_string(port));
  line.replace(line.find("%s"), 2, address);
  AddLogMsg(line);
}

void TFrmMain::ServerSocketClientError(TServerSocket*, TCustomWinSocket* Socket, TErrorEvent,
                                       int& ErrorCode) {
  if (Socket->IsOpen()) Socket->CloseConn();
  ErrorCode = 0;
}

void TFrmMain::ServerSocketClientRead(TServerSocket*, TCustomWinSocket* Socket) {
  try {
    const int32_t index = Socket->UserValue;
    std::string data = Socket->ReadPending();
    // The read may have closed the connection and freed its slot: test the slot after it.
    if (IsValidSessionIndex(index) && !data.empty() && ServiceStarted &&
        UserSessions[static_cast<size_t>(index)].Socket == Socket) {
      RecvQueue.push_back({index, Socket->SockHandle(), MakeSharedBytes(std::move(data))});
      ArmDispatch();
    }
  } catch (...) {
    AddLogMsg("[Exception] TFrmMain::ServerSocketClientRead");
  }
}

void TFrmMain::ServerSocketClientWrite(TServerSocket*, TCustomWinSocket* Socket) {
  // A backlog waits for this connection: push it on now rather than at the next broadcast.
  try {
    if (UserEngine) UserEngine->ProcessWritable(Socket->UserValue, Socket->SockHandle());
  } catch (...) {
    AddLogMsg("[Exception] DecodeTimerTimer->ProcessPacket");
  }
}

// A timer already running is left alone, so the retry interval set by DecodeTimerTimer is not cut
// to zero by new data.
void TFrmMain::ArmDispatch() {
  // The first tick comes on the next turn of the loop, so fresh data waits for no timer.
  if (!decodeTimer_.isActive()) decodeTimer_.start(0);
}

// Drains received data before SendQueue, so whatever is queued for sending meanwhile goes out in
// the same tick. Each item leaves its queue before it is processed: one that throws is dropped,
// not retried, and ends only its own loop.
void TFrmMain::DecodeTimerTimer() {
  while (!RecvQueue.empty()) {
    const TSendUserData item = std::move(RecvQueue.front());
    RecvQueue.pop_front();
    try {
      if (UserEngine) UserEngine->ProcessUserPacket(item);
    } catch (...) {
      AddLogMsg("[Exception] DecodeTimerTimer->ProcessUserPacket");
      break;
    }
  }
  while (!SendQueue.empty()) {
    const TSendUserData item = std::move(SendQueue.front());
    SendQueue.pop_front();
    try {
      if (UserEngine) UserEngine->ProcessPacket(item);
    } catch (...) {
      AddLogMsg("[Exception] DecodeTimerTimer->ProcessPacket");
      break;
    }
  }
  // Items left behind by a failure wait for the next tick, a millisecond on; otherwise sleep
  // until data comes.
  if (RecvQueue.empty() && SendQueue.empty()) {
    // Stopping also makes isActive false, which ArmDispatch needs to see before it starts the
    // timer again.
    decodeTimer_.stop();
  } else {
    decodeTimer_.start(kDecodeInterval);
  }
}
