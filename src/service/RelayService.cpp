// The service's settings and lifecycle; the connection events and the dispatch are in
// RelayConnections.cpp.
#include "service/RelayService.h"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/RelayEngine.h"
#include "engine/RepeatedLines.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FileSys.h"
#include "platform/Text.h"

namespace {

// Lines of one kind written as they are in a second, before the rest are summed up.
constexpr size_t kRepeatedFirstLines = 5;

// A failure the operator must see wherever the program runs: the log, and the error report
// (standard error headless, a message box with a window).
void ReportFailure(TLogQueue& log, const std::string& gbk) {
  log.AddLogMsg(gbk, TLogLevel::kError);
  Application::ShowLoggedError(gbk);
}

std::string FileName(const std::string& path) {
  return FileSys::PathForMessage(path.substr(path.rfind('/') + 1));
}

// "重新加载配置: " and the changes, or that there are none.
std::string ChangesLine(const std::string& head, const std::vector<std::string>& parts) {
  std::string line = head;
  if (parts.empty()) line += Gbk("没有变化");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += Gbk("，");
    line += parts[i];
  }
  return line;
}

}  // namespace

TRelayService::TRelayService(TLogQueue& log, TSettingsFiles files)
    : log_(log),
      files_(std::move(files)),
      repeated_(log, kRepeatedFirstLines, std::chrono::seconds(1), RepeatedLineSummary),
      serverSocket_(std::make_unique<TServerSocket>()) {
  serverSocket_->Address = "0.0.0.0";
  serverSocket_->OnClientConnect = [this](TServerSocket* s, TPeerConnection* c) {
    ServerSocketClientConnect(s, c);
  };
  serverSocket_->OnClientDisconnect = [this](TServerSocket* s, TPeerConnection* c) {
    ServerSocketClientDisconnect(s, c);
  };
  serverSocket_->OnClientRead = [this](TServerSocket* s, TPeerConnection* c) {
    ServerSocketClientRead(s, c);
  };
  serverSocket_->OnClientWrite = [this](TServerSocket* s, TPeerConnection* c) {
    ServerSocketClientWrite(s, c);
  };
  serverSocket_->OnClientTurnedAway = [this](TServerSocket*, const std::string& address, int) {
    // The listener cannot take a game server in: the operator must hear of it.
    ++stats_.TurnedAway;
    LogRepeated(repeated_.Summary(), TRepeatedLine::TurnedAway, address, TurnedAwayLine(address));
  };
  serverSocket_->OnClientError = [this](TServerSocket* s, TPeerConnection* c, TErrorEvent e,
                                        int& code) { ServerSocketClientError(s, c, e, code); };
  // What a batch of socket events queued is sent before the loop waits again.
  serverSocket_->OnBatchEnd = [this](TServerSocket*) {
    if (!sendQueue_.empty() || !gone_.empty()) Dispatch();
  };

  // Only for work a batch of socket events did not leave behind: a retry after a failure, or
  // work queued outside a batch. It never runs while nothing waits: an idle relay with a
  // hundred peers must not wake at all.
  decodeTimer_.setTimerType(Qt::PreciseTimer);
  decodeTimer_.setSingleShot(true);
  connect(&decodeTimer_, &QTimer::timeout, this, &TRelayService::Dispatch);
  trafficTimer_.setTimerType(Qt::PreciseTimer);
  trafficTimer_.setSingleShot(true);
  connect(&trafficTimer_, &QTimer::timeout, this, &TRelayService::TrafficTick);
}

TRelayService::~TRelayService() {
  serverSocket_->SetActive(false);
  cluster_.reset();
  engine_.reset();
}

// ---------------------------------------------------------------------------------------------
// Settings

void TRelayService::LoadSettings() {
  log_.AddLogMsg(Gbk("Zorvan跨服广播服务器 版本 ") + ZV_VERSION);
  log_.AddLogMsg(Gbk("配置目录: ") + FileSys::PathForMessage(files_.Folder()));
  Loader().Load();
}

void TRelayService::ReloadSettings() {
  emit ReloadStarted();
  Loader().Reload();
}

bool TRelayService::SaveSettings(TServerConfig config) {
  // The values in force at once (the dialog's Save changes them all with no event between);
  // the lists once prepared, and the line that says what changed with them.
  config_.Port = config.Port;
  config_.LogShowMsg = config.LogShowMsg;
  config_.ShowPos = config.ShowPos;
  config_.FontSize = config.FontSize;
  config_.LineSpace = config.LineSpace;
  config_.ShowX = config.ShowX;
  config_.ShowY = config.ShowY;
  config_.WhiteIPEncoding = config.WhiteIPEncoding;
  config_.ChatFilterEncoding = config.ChatFilterEncoding;
  config_.WhiteIPList = config.WhiteIPList;
  config_.ChatFilterList = config.ChatFilterList;
  // An empty list is saved as an empty file, and memory holds what loading it gives.
  ApplyListDefaults(config_);
  Loader().Prepare(config_);
  try {
    SaveConfig(files_, config);
  } catch (const EFileFailure& e) {
    std::string why = e.SysError() != 0 ? FileSys::SysErrorMessage(e.SysError()) : e.what();
    ReportFailure(log_, Gbk("保存配置失败: ") + FileName(e.Path().empty() ? "?" : e.Path()) +
                            Gbk(": 无法写入 (") + why + ")");
    return false;
  }
  return true;
}

TSettingsLoader& TRelayService::Loader() {
  if (!loader_) {
    loader_ = std::make_unique<TSettingsLoader>(
        files_, [this](TSettingsWork work) { SettingsDone(std::move(work)); });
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
        log_.AddLogMsg(ChangesLine(Gbk("保存配置: "), work.Changes));
      } else {
        log_.AddLogMsg(Gbk("名单无法生效，仍使用原名单: ") + work.Error);
      }
      break;
  }
  // What it put out of force, some of it perhaps millions of entries, is freed off the loop.
  loader_->Release(std::move(work));
}

void TRelayService::LoadDone(TSettingsWork& work) {
  // In force before anything is said: with a window, a failure is said in a box whose own
  // loop may put in force the work that comes after this.
  std::swap(config_, work.Config);
  const TConfigLoad& load = work.Load;
  if (load.Ok()) PutInForce(work.Lists);
  clusterSection_ = std::move(work.Cluster);
  clusterError_ = std::move(work.ClusterError);
  const std::pair<std::string, const TFileLoad*> files[] = {
      {files_.IniPath(), &load.Ini},
      {files_.WhiteIPPath(), &load.WhiteIP},
      {files_.ChatFilterPath(), &load.ChatFilter}};
  for (const auto& [path, file] : files) {
    // One line per file: read (and how), missing, or unusable and why; the INI's values that
    // did not parse follow its line.
    const std::string name = FileName(path);
    switch (file->State) {
      case TFileLoad::kRead:
        log_.AddLogMsg(name + Gbk(": 已读取 (") + EncodingName(file->Encoding) + ")");
        break;
      case TFileLoad::kMissing:
        log_.AddLogMsg(name + Gbk(": 不存在，使用默认值"));
        break;
      case TFileLoad::kUnusable:
        ReportFailure(log_, name + Gbk(": 无法读取: ") + file->Error);
        break;
    }
    if (file == &load.Ini) LogBadValues(load);
    LogNotes(path, *file);
  }
  emit SettingsLoaded(load.Ok());
}

void TRelayService::LogBadValues(const TConfigLoad& load) {
  for (const TBadValue& bad : load.BadValues) {
    log_.AddLogMsg(FileName(files_.IniPath()) + ": " + bad.Key + "=" + bad.Value +
                       Gbk(" 无法识别，使用默认值 ") + std::to_string(bad.Default),
                   TLogLevel::kWarning);
  }
}

void TRelayService::LogNotes(const std::string& path, const TFileLoad& file) {
  for (const std::string& note : file.Notes) {
    log_.AddLogMsg(FileName(path) + ": " + note, TLogLevel::kWarning);
  }
}

void TRelayService::ReloadDone(TSettingsWork& work) {
  const TConfigLoad& load = work.Load;
  if (!load.Ok()) {
    const std::pair<std::string, const TFileLoad*> files[] = {
        {files_.IniPath(), &load.Ini},
        {files_.WhiteIPPath(), &load.WhiteIP},
        {files_.ChatFilterPath(), &load.ChatFilter}};
    for (const auto& [path, file] : files) {
      if (file->State != TFileLoad::kUnusable) continue;
      ReportFailure(log_, Gbk("重新加载配置失败，保留当前配置: ") + FileName(path) +
                              Gbk(": 无法读取: ") + file->Error);
    }
    emit Reloaded(false);
    return;
  }
  LogBadValues(load);
  LogNotes(files_.IniPath(), load.Ini);
  LogNotes(files_.WhiteIPPath(), load.WhiteIP);
  LogNotes(files_.ChatFilterPath(), load.ChatFilter);
  std::vector<std::string>& parts = work.Changes;
  if (portOverride_ && work.PortChanged) {
    parts.front() += Gbk("，命令行端口 ") + std::to_string(*portOverride_) + Gbk(" 仍然优先");
  }
  // What the command line gives wins over the INI's, now and after a restart alike.
  const auto flagWins = [&parts](const char* head, const std::string& flag) {
    const std::string gbkHead = Gbk(head);
    for (std::string& part : parts) {
      if (part.starts_with(gbkHead)) part += Gbk("，命令行 ") + flag + Gbk(" 仍然优先");
    }
  };
  if (statusPortOverride_ && work.StatusPortChanged) {
    flagWins("状态端口 ", "--status-port " + std::to_string(*statusPortOverride_));
  }
  if (statusAddressOverride_ && work.StatusAddressChanged) {
    flagWins("状态地址 ", "--status-address " + *statusAddressOverride_);
  }
  std::swap(config_, work.Config);
  PutInForce(work.Lists);
  ++stats_.Reloads;
  log_.AddLogMsg(ChangesLine(Gbk("重新加载配置: "), parts));
  if (work.ClusterChanged) {
    clusterSection_ = std::move(work.Cluster);
    clusterError_ = std::move(work.ClusterError);
    if (Running()) RestartCluster();
  }
  emit Reloaded(true);
}

void TRelayService::PutInForce(TPreparedLists& lists) {
  std::swap(lists_, lists);
  // The engine lets go of the old filter; lists still holds it, to be freed off the loop.
  if (engine_) engine_->ChatFilter = lists_.ChatFilter;
}

bool TRelayService::IsWhiteIP(const std::string& address) const {
  return lists_.WhiteIP && lists_.WhiteIP->Contains(address);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool TRelayService::StartService() {
  if (Running()) return true;
  log_.AddLogMsg(Gbk("正在启动服务..."));
  ResetSessions(sessions_);
  gone_.clear();
  sendQueue_.clear();
  std::string why;
  try {
    serverSocket_->Port = portOverride_.value_or(config_.Port);
    serverSocket_->Address = "0.0.0.0";
    serverSocket_->SetActive(true);
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "?";
  } catch (...) {
    why = "?";
  }
  if (!why.empty()) {
    log_.AddLogMsg(Gbk("启动服务失败..."));
    // The reason follows the fixed line: the address, the port and the system's word.
    // The log alone, as for that line: with a window, Start stays there for a retry.
    log_.AddLogMsg(why);
    emit StateChanged();
    emit StartFailed();
    return false;
  }
  engine_ = std::make_unique<TRelayEngine>(sessions_, sendQueue_, config_, stats_, log_);
  engine_->RepeatedLines = &repeated_.Summary();
  engine_->ChatFilter = lists_.ChatFilter;
  emit StateChanged();
  emit ConnectionCountChanged(0);
  log_.AddLogMsg(Gbk("启动服务完成..."));
  log_.AddLogMsg(Gbk("监听 ") + serverSocket_->Address + ":" + std::to_string(ListeningPort()) +
                 (portOverride_ ? Gbk(" (命令行指定端口)") : std::string()));
  StartCluster();
  return true;
}

void TRelayService::StopService() {
  if (!Running()) return;
  // What a storm left uncounted in the log is said before the stop's own lines.
  repeated_.FlushAll();
  log_.AddLogMsg(Gbk("正在停止服务..."));
  stopping_ = true;
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& session = sessions_[static_cast<size_t>(i)];
    // The close raises the disconnect event at once, which empties the slot. A peer already
    // gone leaves now too: what it sent last is discarded with the rest.
    if (session.Socket) {
      session.Socket->CloseConn();
    } else if (session.Gone) {
      ReleaseSlot(i);
    }
  }
  gone_.clear();
  stopping_ = false;
  serverSocket_->SetActive(false);
  StopCluster();
  engine_.reset();
  // What was queued for the peers goes with them.
  sendQueue_.clear();
  emit StateChanged();
  emit ConnectionCountChanged(0);
  log_.AddLogMsg(Gbk("停止服务完成..."));
}

TClusterSettings TRelayService::ClusterSettingsInForce() const {
  TClusterSettings settings = clusterSection_;
  if (settings.Name.empty()) settings.Name = DefaultClusterName(ListeningPort());
  return settings;
}

void TRelayService::StartCluster() {
  // The section as the last load or reload read it, off the loop; the files it names are
  // read by the link's own thread.
  if (!clusterError_.empty()) {
    log_.AddLogMsg(Gbk("集群设置无法读取，仅服务本机: ") + clusterError_, TLogLevel::kWarning);
    return;
  }
  TClusterSettings settings = ClusterSettingsInForce();
  if (!settings.Enabled()) return;
  if (const std::string problem = ClusterSettingsProblem(settings); !problem.empty()) {
    log_.AddLogMsg(Gbk("集群设置无效，仅服务本机: ") + problem, TLogLevel::kWarning);
    return;
  }
  cluster_ = std::make_unique<TClusterLink>(
      log_, std::move(settings),
      [this](std::string_view origin, const TPacketHeader& header, std::string_view body) {
        if (!engine_) return;
        engine_->ProcessRemoteBroadcast(origin, header, body);
        ArmDispatch();
      },
      clusterStats_, clusterIdentity_,
      [this] {
        const auto up = std::chrono::steady_clock::now() - startedAt_;
        return TClusterLink::TSelf{
            ConnectionCount(),
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count())};
      });
  engine_->OnLocalBroadcast = [link = cluster_.get()](const TPacketHeader& header,
                                                      std::string_view body) {
    link->Publish(header, body);
  };
  cluster_->Start();
}

void TRelayService::StopCluster() {
  if (engine_) engine_->OnLocalBroadcast = nullptr;
  cluster_.reset();
}

void TRelayService::RestartCluster() {
  if (engine_) engine_->OnLocalBroadcast = nullptr;
  if (cluster_) {
    // The same channel under the same name: this relay is back at once, not leaving.
    const TClusterSettings next = ClusterSettingsInForce();
    const bool stays = clusterError_.empty() && next.Enabled() &&
                       next.Channel == cluster_->Settings().Channel &&
                       next.Name == cluster_->Settings().Name;
    cluster_->Retire(clusterCloser_, !stays);
    cluster_.reset();
  }
  StartCluster();
}

TClusterView TRelayService::ClusterView() const {
  TClusterView view;
  if (cluster_) view = cluster_->View();
  TClusterView::TRelay self;
  self.name = view.enabled ? view.name
                           : (clusterSection_.Name.empty() ? DefaultClusterName(ListeningPort())
                                                           : clusterSection_.Name);
  self.version = ZV_VERSION;
  self.peers = ConnectionCount();
  self.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - startedAt_)
                           .count();
  self.heard = true;
  self.self = true;
  view.relays.insert(view.relays.begin(), std::move(self));
  return view;
}

// ---------------------------------------------------------------------------------------------
// Traffic

int64_t TRelayService::TrafficSecond(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void TRelayService::WatchTraffic() {
  if (trafficTimer_.isActive()) return;
  // Nothing was counted since the last look: what is counted now is this second's.
  traffic_.Resume(TrafficSecond(std::chrono::steady_clock::now()));
  ArmTrafficTick();
}

void TRelayService::ArmTrafficTick() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // Just after the next second begins, so that the look falls in it.
  const auto next = steady_clock::time_point(seconds(TrafficSecond(now) + 1)) + milliseconds(5);
  trafficTimer_.start(static_cast<int>(ceil<milliseconds>(next - now).count()));
}

void TRelayService::TrafficTick() {
  const int64_t second = TrafficSecond(std::chrono::steady_clock::now());
  // Early, within the second already looked at: looked at again in the next.
  if (second <= traffic_.ClosedUpTo() ||
      traffic_.Close(second, {stats_.BroadcastsOut, stats_.Deliveries})) {
    ArmTrafficTick();
  }
}

TTrafficRing::TSeries TRelayService::Traffic() const {
  // While the counters are watched, the second under way is not known yet; once they rest,
  // every second up to now is.
  const int64_t end = trafficTimer_.isActive() ? traffic_.ClosedUpTo()
                                               : TrafficSecond(std::chrono::steady_clock::now());
  return traffic_.Last(end);
}

uint16_t TRelayService::ListeningPort() const {
  return Running() ? serverSocket_->LocalPort() : 0;
}

int TRelayService::ConnectionCount() const {
  return Running() ? CountUsedSessions(sessions_) : 0;
}
