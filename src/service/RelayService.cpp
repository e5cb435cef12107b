#include "RelayService.h"

#include <exception>

#include "AddressSet.h"
#include "CodePage.h"
#include "Errors.h"
#include "UsrEngn.h"

bool ServiceStarted = false;

namespace {

// Runs one step of a handler; a failure is logged as the fixed line that names the place,
// followed by its reason when it has one. False when the step failed.
template <typename Step>
bool Guarded(const char* where, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    AddLogMsg(where);
    AddLogMsg(e.what());
  } catch (...) {
    AddLogMsg(where);
  }
  return false;
}

}  // namespace

TRelayService::TRelayService() : serverSocket_(std::make_unique<TServerSocket>()) {
  serverSocket_->Address = "0.0.0.0";
  serverSocket_->OnClientConnect = [this](TServerSocket* s, TCustomWinSocket* c) {
    ServerSocketClientConnect(s, c);
  };
  serverSocket_->OnClientDisconnect = [this](TServerSocket* s, TCustomWinSocket* c) {
    ServerSocketClientDisconnect(s, c);
  };
  serverSocket_->OnClientRead = [this](TServerSocket* s, TCustomWinSocket* c) {
    ServerSocketClientRead(s, c);
  };
  serverSocket_->OnClientWrite = [this](TServerSocket* s, TCustomWinSocket* c) {
    ServerSocketClientWrite(s, c);
  };
  serverSocket_->OnClientError = [this](TServerSocket* s, TCustomWinSocket* c, TErrorEvent e,
                                        int& code) { ServerSocketClientError(s, c, e, code); };
  // What a batch of socket events queued is handled and sent before the loop waits again.
  serverSocket_->OnBatchEnd = [this](TServerSocket*) {
    if (!RecvQueue.empty() || !SendQueue.empty()) DecodeTimerTimer();
  };

  // Only for work a batch of socket events did not leave behind: a retry after a failed item,
  // or work queued outside a batch. It never runs while nothing waits: an idle relay with a
  // hundred peers must not wake at all.
  decodeTimer_.setTimerType(Qt::PreciseTimer);
  decodeTimer_.setSingleShot(true);
  connect(&decodeTimer_, &QTimer::timeout, this, &TRelayService::DecodeTimerTimer);
}

TRelayService::~TRelayService() {
  serverSocket_->SetActive(false);
  if (ServiceStarted) {
    UserEngine.reset();
    ServiceStarted = false;
  }
}

bool TRelayService::LoadSettings() {
  ResetSessions();
  RecvQueue.clear();
  SendQueue.clear();
  ServerConfig.WhiteIPList.Clear();
  ServerConfig.ChatFilterList.Clear();
  try {
    LoadConfig();
  } catch (const std::exception& e) {
    Application::HandleException(e);
    return false;
  }
  PrepareLists();
  return true;
}

void TRelayService::PrepareLists() {
  std::string nothing;
  FilterText(nothing, ServerConfig.ChatFilterList);
  IsListedAddress(ServerConfig.WhiteIPList, "");
}

void TRelayService::StartService() {
  if (ServiceStarted) return;
  AddLogMsg(Gbk("正在启动服务..."));
  ResetSessions();
  try {
    serverSocket_->Port = ServerConfig.Port;
    serverSocket_->Address = "0.0.0.0";
    serverSocket_->SetActive(true);
  } catch (...) {
    AddLogMsg(Gbk("启动服务失败..."));
    emit StateChanged();
    return;
  }
  UserEngine = std::make_unique<TUserEngine>();
  ServiceStarted = true;
  emit StateChanged();
  emit ConnectionCountChanged(0);
  AddLogMsg(Gbk("启动服务完成..."));
}

void TRelayService::StopService() {
  if (!ServiceStarted) return;
  AddLogMsg(Gbk("正在停止服务..."));
  stopping_ = true;
  for (TUserSession& session : UserSessions) {
    // The close raises the disconnect event at once, which empties the slot.
    if (session.Socket) session.Socket->CloseConn();
    session.Used = false;
  }
  stopping_ = false;
  serverSocket_->SetActive(false);
  UserEngine.reset();
  ServiceStarted = false;
  emit StateChanged();
  emit ConnectionCountChanged(0);
  AddLogMsg(Gbk("停止服务完成..."));
}

uint16_t TRelayService::ListeningPort() const {
  return ServiceStarted ? serverSocket_->LocalPort() : 0;
}

int TRelayService::ConnectionCount() const {
  return UserEngine ? CountUsedSessions() : 0;
}

bool TRelayService::IsWhiteIP(const std::string& address) const {
  return IsListedAddress(ServerConfig.WhiteIPList, address);
}

void TRelayService::ServerSocketClientConnect(TServerSocket*, TCustomWinSocket* Socket) {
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
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& session = UserSessions[static_cast<size_t>(i)];
    if (session.Used) continue;
    session.Used = true;
    session.Socket = Socket;
    session.SockHandle = Socket->SockHandle();
    session.RemoteAddr = address;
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
  emit ConnectionCountChanged(ConnectionCount());
}

void TRelayService::ServerSocketClientDisconnect(TServerSocket*, TCustomWinSocket* Socket) {
  const int32_t index = Socket->UserValue;
  const std::string address = Socket->PeerAddress();
  const int port = Socket->PeerPort();
  if (!IsValidSessionIndex(index)) return;
  // What the peer sent before it left is still its word: the bytes already read are handed
  // on before the slot forgets the connection, whatever ended it.
  if (!stopping_ && !RecvQueue.empty()) {
    ProcessReceived();
    ArmDispatch();
  }
  ResetSession(UserSessions[static_cast<size_t>(index)]);
  static const std::string kDisconnected = Gbk("(%s:%d)断开连接...");
  std::string line = kDisconnected;
  line.replace(line.find("%d"), 2, std::to_string(port));
  line.replace(line.find("%s"), 2, address);
  AddLogMsg(line);
  emit ConnectionCountChanged(ConnectionCount());
}

void TRelayService::ServerSocketClientError(TServerSocket*, TCustomWinSocket* Socket, TErrorEvent,
                                            int& ErrorCode) {
  if (Socket->IsOpen()) Socket->CloseConn();
  ErrorCode = 0;
}

void TRelayService::ServerSocketClientRead(TServerSocket*, TCustomWinSocket* Socket) {
  Guarded("[Exception] TFrmMain::ServerSocketClientRead", [&] {
    const int32_t index = Socket->UserValue;
    std::string data = Socket->ReadPending();
    // The read may have closed the connection and freed its slot: test the slot after it.
    if (IsValidSessionIndex(index) && !data.empty() && ServiceStarted &&
        UserSessions[static_cast<size_t>(index)].Socket == Socket) {
      // Dispatched at the end of this batch of socket events.
      RecvQueue.push_back({index, Socket->SockHandle(), MakeSharedBytes(std::move(data))});
    }
  });
}

void TRelayService::ServerSocketClientWrite(TServerSocket*, TCustomWinSocket* Socket) {
  // A backlog waits for this connection: push it on now rather than at the next broadcast.
  Guarded("[Exception] TFrmMain::ServerSocketClientWrite", [&] {
    if (UserEngine) UserEngine->ProcessWritable(Socket->UserValue, Socket->SockHandle());
  });
}

void TRelayService::ArmDispatch() {
  // Work queued by socket events is dispatched at the end of their batch; this tick is for
  // work queued elsewhere, and comes on the next turn of the loop.
  if (!decodeTimer_.isActive()) decodeTimer_.start(0);
}

bool TRelayService::ProcessReceived() {
  while (!RecvQueue.empty()) {
    const TSendUserData item = std::move(RecvQueue.front());
    RecvQueue.pop_front();
    if (!Guarded("[Exception] DecodeTimerTimer->ProcessUserPacket", [&] {
          if (UserEngine) UserEngine->ProcessUserPacket(item);
        })) {
      return false;
    }
  }
  return true;
}

bool TRelayService::ProcessQueuedSends() {
  if (SendQueue.empty()) return true;
  // The whole queue at once: each peer gets everything it is owed in one gathered send.
  TWorkQueue batch;
  batch.swap(SendQueue);
  return Guarded("[Exception] DecodeTimerTimer->ProcessPacket", [&] {
    if (UserEngine) UserEngine->ProcessPackets(batch);
  });
}

void TRelayService::DecodeTimerTimer() {
  decodeTimer_.stop();
  // Handling can queue more (a peer that leaves inside a send hands on what it had sent), so
  // the phases run again while work is queued, a few rounds at most.
  bool failed = false;
  for (int round = 0; round < 4 && (!RecvQueue.empty() || !SendQueue.empty()); ++round) {
    const bool received = ProcessReceived();
    const bool sent = ProcessQueuedSends();
    if (!received || !sent) {
      failed = true;
      break;
    }
  }
  // Items left behind by a failure wait a millisecond; otherwise sleep until data comes.
  if (!RecvQueue.empty() || !SendQueue.empty()) decodeTimer_.start(failed ? kRetryInterval : 0);
}
