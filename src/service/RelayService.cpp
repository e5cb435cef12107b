#include "RelayService.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "CodePage.h"
#include "Errors.h"
#include "FileSys.h"
#include "RelayStats.h"
#include "RepeatedLines.h"
#include "Text.h"
#include "UsrEngn.h"

bool ServiceStarted = false;

namespace {

// A leaving peer's last bytes are read at most this many times as much as one read event
// takes: a game server's last words are a notice or a few.
constexpr int kLastReads = 4;

// Lines of one kind written as they are in a second, before the rest are summed up.
constexpr size_t kRepeatedFirstLines = 5;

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

// A failure the operator must see wherever the program runs: the log, and the error report
// (standard error headless, a message box with a window).
void ReportFailure(const std::string& gbk) {
  AddLogMsg(gbk);
  Application::ShowError(gbk);
}

std::string FileName(const std::string& path) {
  return FileSys::PathForMessage(path.substr(path.rfind('/') + 1));
}

// One line per settings file: read (and how), missing, or unusable and why.
void LogFileLoad(const std::string& path, const TFileLoad& load) {
  const std::string name = FileName(path);
  switch (load.State) {
    case TFileLoad::kRead:
      AddLogMsg(name + Gbk(": 已读取 (") + EncodingName(load.Encoding) + ")");
      break;
    case TFileLoad::kMissing:
      AddLogMsg(name + Gbk(": 不存在，使用默认值"));
      break;
    case TFileLoad::kUnusable:
      ReportFailure(name + Gbk(": 无法读取: ") + load.Error);
      break;
  }
}

void LogBadValues(const TConfigLoad& load) {
  for (const TBadValue& bad : load.BadValues) {
    AddLogMsg(FileName(ConfigFiles::IniPath()) + ": " + bad.Key + "=" + bad.Value +
              Gbk(" 无法识别，使用默认值 ") + std::to_string(bad.Default));
  }
}

void ReportUnusable(const TConfigLoad& load, const std::string& head) {
  const std::pair<std::string, const TFileLoad*> files[] = {
      {ConfigFiles::IniPath(), &load.Ini},
      {ConfigFiles::WhiteIPPath(), &load.WhiteIP},
      {ConfigFiles::ChatFilterPath(), &load.ChatFilter}};
  for (const auto& [path, file] : files) {
    if (file->State == TFileLoad::kUnusable) {
      ReportFailure(head + FileName(path) + Gbk(": 无法读取: ") + file->Error);
    }
  }
}

}  // namespace

TRelayService::TRelayService()
    : serverSocket_(std::make_unique<TServerSocket>()),
      repeated_(kRepeatedFirstLines, std::chrono::seconds(1), RepeatedLineSummary) {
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
  serverSocket_->OnClientTurnedAway = [this](TServerSocket*, const std::string& address, int) {
    // The listener cannot take a game server in: the operator must hear of it.
    ++RelayStats.TurnedAway;
    LogRepeated(&repeated_.Summary(), TRepeatedLine::TurnedAway, address, TurnedAwayLine(address));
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

void TRelayService::LoadSettings() {
  ResetSessions();
  gone_.clear();
  RecvQueue.clear();
  SendQueue.clear();
  ServerConfig.WhiteIPList.Clear();
  ServerConfig.ChatFilterList.Clear();
  AddLogMsg(Gbk("Zorvan跨服广播服务器 版本 ") + ZV_VERSION);
  AddLogMsg(Gbk("配置目录: ") + FileSys::PathForMessage(ConfigFiles::Folder()));
  Loader().Load();
}

void TRelayService::ReloadSettings() {
  Loader().Reload();
}

void TRelayService::PrepareLists() {
  Loader().Prepare(ServerConfig);
}

TSettingsLoader& TRelayService::Loader() {
  if (!loader_) {
    loader_ = std::make_unique<TSettingsLoader>(
        [this](TSettingsWork work) { SettingsDone(std::move(work)); });
  }
  return *loader_;
}

void TRelayService::SettingsDone(TSettingsWork work) {
  switch (work.Kind) {
    case TSettingsWork::kLoad:
      LoadDone(work);
      break;
    case TSettingsWork::kReload:
      ReloadDone(work);
      break;
    case TSettingsWork::kPrepare:
      if (work.Error.empty()) {
        PutInForce(work.Lists);
      } else {
        AddLogMsg(Gbk("名单无法生效，仍使用原名单: ") + work.Error);
      }
      break;
  }
  // What it put out of force, some of it perhaps millions of entries, is freed off the loop.
  loader_->Release(std::move(work));
}

void TRelayService::LoadDone(TSettingsWork& work) {
  // In force before anything is said: with a window, a failure is said in a box whose own
  // loop may put in force the work that comes after this.
  std::swap(ServerConfig, work.Config);
  const TConfigLoad& load = work.Load;
  if (load.Ok()) PutInForce(work.Lists);
  LogFileLoad(ConfigFiles::IniPath(), load.Ini);
  LogBadValues(load);
  LogFileLoad(ConfigFiles::WhiteIPPath(), load.WhiteIP);
  LogFileLoad(ConfigFiles::ChatFilterPath(), load.ChatFilter);
  emit SettingsLoaded(load.Ok());
}

void TRelayService::ReloadDone(TSettingsWork& work) {
  if (!work.Load.Ok()) {
    ReportUnusable(work.Load, Gbk("重新加载配置失败，保留当前配置: "));
    return;
  }
  LogBadValues(work.Load);
  std::vector<std::string>& parts = work.Changes;
  if (portOverride_ && work.PortChanged) {
    parts.front() += Gbk("，命令行端口 ") + std::to_string(*portOverride_) + Gbk(" 仍然优先");
  }
  std::swap(ServerConfig, work.Config);
  PutInForce(work.Lists);
  ++RelayStats.Reloads;

  std::string line = Gbk("重新加载配置: ");
  if (parts.empty()) line += Gbk("没有变化");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += Gbk("，");
    line += parts[i];
  }
  AddLogMsg(line);
}

void TRelayService::PutInForce(TPreparedLists& lists) {
  std::swap(lists_, lists);
  // The engine lets go of the old filter; lists still holds it, to be freed off the loop.
  if (UserEngine) UserEngine->ChatFilter = lists_.ChatFilter;
}

bool TRelayService::StartService() {
  if (ServiceStarted) return true;
  AddLogMsg(Gbk("正在启动服务..."));
  ResetSessions();
  std::string why;
  try {
    serverSocket_->Port = portOverride_.value_or(ServerConfig.Port);
    serverSocket_->Address = "0.0.0.0";
    serverSocket_->SetActive(true);
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "?";
  } catch (...) {
    why = "?";
  }
  if (!why.empty()) {
    AddLogMsg(Gbk("启动服务失败..."));
    // The reason follows the fixed line: the address, the port and the system's word.
    // The log alone, as for that line: with a window, Start stays there for a retry.
    AddLogMsg(why);
    emit StateChanged();
    emit StartFailed();
    return false;
  }
  UserEngine = std::make_unique<TUserEngine>();
  UserEngine->RepeatedLines = &repeated_.Summary();
  UserEngine->ChatFilter = lists_.ChatFilter;
  ServiceStarted = true;
  emit StateChanged();
  emit ConnectionCountChanged(0);
  AddLogMsg(Gbk("启动服务完成..."));
  AddLogMsg(Gbk("监听 ") + serverSocket_->Address + ":" + std::to_string(ListeningPort()) +
            (portOverride_ ? Gbk(" (命令行指定端口)") : std::string()));
  StartCluster();
  return true;
}

void TRelayService::StopService() {
  if (!ServiceStarted) return;
  // What a storm left uncounted in the log is said before the stop's own lines.
  repeated_.FlushAll();
  AddLogMsg(Gbk("正在停止服务..."));
  stopping_ = true;
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& session = UserSessions[static_cast<size_t>(i)];
    // The close raises the disconnect event at once, which empties the slot. A peer already
    // gone leaves now too: what it sent last is discarded with the rest.
    if (session.Socket) {
      session.Socket->CloseConn();
    } else if (session.Gone) {
      ReleaseSlot(i);
    }
    session.Used = false;
  }
  gone_.clear();
  stopping_ = false;
  serverSocket_->SetActive(false);
  StopCluster();
  UserEngine.reset();
  ServiceStarted = false;
  emit StateChanged();
  emit ConnectionCountChanged(0);
  AddLogMsg(Gbk("停止服务完成..."));
}

void TRelayService::StartCluster() {
  TClusterSettings settings = LoadClusterSettings(ListeningPort());
  if (!settings.Enabled()) return;
  if (const std::string problem = ClusterSettingsProblem(settings); !problem.empty()) {
    AddLogMsg(Gbk("集群设置无效，仅服务本机: ") + problem);
    return;
  }
  cluster_ = std::make_unique<TClusterLink>(
      std::move(settings),
      [this](std::string_view origin, const TPacketHeader& header, std::string_view body) {
        if (!UserEngine) return;
        UserEngine->ProcessRemoteBroadcast(origin, header, body);
        ArmDispatch();
      });
  UserEngine->OnLocalBroadcast = [link = cluster_.get()](const TPacketHeader& header,
                                                         std::string_view body) {
    link->Publish(header, body);
  };
  cluster_->Start();
}

void TRelayService::StopCluster() {
  if (UserEngine) UserEngine->OnLocalBroadcast = nullptr;
  cluster_.reset();
}

uint16_t TRelayService::ListeningPort() const {
  return ServiceStarted ? serverSocket_->LocalPort() : 0;
}

int TRelayService::ConnectionCount() const {
  return UserEngine ? CountUsedSessions() : 0;
}

bool TRelayService::IsWhiteIP(const std::string& address) const {
  return lists_.WhiteIP && lists_.WhiteIP->Contains(address);
}

void TRelayService::ServerSocketClientConnect(TServerSocket*, TCustomWinSocket* Socket) {
  Socket->UserValue = -1;
  const std::string address = Socket->PeerAddress();
  if (!IsWhiteIP(address)) {
    ++RelayStats.Refused;
    LogRepeated(&repeated_.Summary(), TRepeatedLine::Refused, address, RefusedLine(address));
    Socket->CloseConn();
    return;
  }
  if (!ServiceStarted) {
    ++RelayStats.Refused;
    LogRepeated(&repeated_.Summary(), TRepeatedLine::NotReady, address, NotReadyLine(address));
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
    session.RemotePort = Socket->PeerPort();
    session.RecvBuffer.Clear();
    session.SendBacklog.Clear();
    session.Reserved = 0;
    session.ErrorCount = 0;
    Socket->UserValue = i;
    connectedAt_[static_cast<size_t>(i)] = QDateTime::currentMSecsSinceEpoch();
    break;
  }
  if (Socket->UserValue == -1) {
    ++RelayStats.Kicked;
    LogRepeated(&repeated_.Summary(), TRepeatedLine::Kicked, address, KickedLine(address));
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
  if (!IsValidSessionIndex(index)) return;
  TUserSession& session = UserSessions[static_cast<size_t>(index)];
  session.RemotePort = Socket->PeerPort();
  if (HandOnLastWords(session, Socket)) return;
  ReleaseSlot(index);
}

bool TRelayService::HandOnLastWords(TUserSession& session, TCustomWinSocket* socket) {
  // Not while stopping, where what the peers sent is discarded, nor for a peer whose input
  // is ignored since it overflowed.
  if (stopping_ || !ServiceStarted || session.ErrorCount >= MaxSessionErrors) return false;
  const int index = SessionIndexOf(session);
  const int32_t handle = session.SockHandle;
  // Whatever closes it (a failed send, a reset, the end of the stream), a peer that spoke and
  // left may have its last words still in the kernel: they are read as any read would be.
  Guarded("[Exception] TFrmMain::ServerSocketClientRead", [&] {
    for (int i = 0; i < kLastReads; ++i) {
      std::string data = socket->ReadRemaining();
      if (data.empty()) break;
      RecvQueue.push_back({index, handle, MakeSharedBytes(std::move(data))});
    }
  });
  const bool waiting =
      std::any_of(RecvQueue.begin(), RecvQueue.end(), [&](const TSendUserData& item) {
        return item.SessionIndex == index && item.SockHandle == handle;
      });
  if (!waiting) return false;
  // Handled at the next dispatch like any other peer's; the slot keeps its handle until then,
  // and without a connection it is sent nothing.
  session.Socket = nullptr;
  session.Gone = true;
  gone_.push_back(index);
  ArmDispatch();
  return true;
}

void TRelayService::ReleaseSlot(int index) {
  TUserSession& session = UserSessions[static_cast<size_t>(index)];
  const std::string address = session.RemoteAddr;
  const int port = session.RemotePort;
  ResetSession(session);
  static const std::string kDisconnected = Gbk("(%s:%d)断开连接...");
  std::string line = kDisconnected;
  line.replace(line.find("%d"), 2, std::to_string(port));
  line.replace(line.find("%s"), 2, address);
  AddLogMsg(line);
  emit ConnectionCountChanged(ConnectionCount());
}

void TRelayService::ReleaseGone() {
  if (gone_.empty() || !RecvQueue.empty()) return;
  for (const int index : std::exchange(gone_, {})) {
    if (UserSessions[static_cast<size_t>(index)].Gone) ReleaseSlot(index);
  }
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
  // Handling can queue more (a peer that leaves inside a send leaves its last bytes), so the
  // phases run again while work is queued, a few rounds at most.
  bool failed = false;
  for (int round = 0; round < 4 && (!RecvQueue.empty() || !SendQueue.empty()); ++round) {
    const bool received = ProcessReceived();
    // Peers that left go once what they sent last has been handled: their disconnect lines
    // come after its log lines.
    if (received) ReleaseGone();
    const bool sent = ProcessQueuedSends();
    if (!received || !sent) {
      failed = true;
      break;
    }
  }
  // Items left behind by a failure wait a millisecond; otherwise sleep until data comes.
  if (!RecvQueue.empty() || !SendQueue.empty()) decodeTimer_.start(failed ? kRetryInterval : 0);
}
