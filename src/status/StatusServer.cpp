/*
 * Feeds the status page from the relay's loop. A request on an HTTP thread only queues a call of
 * Publish; the loop then copies the service's figures and the kept log lines into a new snapshot
 * and passes it to the HTTP side. Log lines arrive separately, through the tap OpenStatusPage sets
 * on the log pump, and AddLogLines keeps a bounded ring of them with a running count. The service
 * and the monitor are borrowed, so both must outlive the server.
 */
#include "status/StatusServer.h"

#include <QDateTime>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/LogPump.h"
#include "service/LoopMonitor.h"
#include "service/RelayService.h"
#include "status/StatusHttp.h"
#include "status/StatusSnapshot.h"
#include "common/LogDisplay.h"

// The callback captures this. Qt drops calls still queued for a destroyed QObject, so a late
// request cannot run Publish on a dead server.
TStatusServer::TStatusServer(const TRelayService& service, const TLoopMonitor* monitor,
                             QObject* parent)
    : QObject(parent),
      service_(service),
      monitor_(monitor),
      startedMs_(QDateTime::currentMSecsSinceEpoch()) {
  // Called on the HTTP thread: only an event is posted, the snapshot is taken on the loop.
  http_ = std::make_unique<TStatusHttp>(
      service.Log(),
      [this] { QMetaObject::invokeMethod(this, &TStatusServer::Publish, Qt::QueuedConnection); },
      kRecentLines);
}

TStatusServer::~TStatusServer() {
  http_.reset();
}

bool TStatusServer::Listen(const TStatusAccess& access, uint16_t port, std::string& why) {
  return http_->Listen(access, port, why);
}

void TStatusServer::SetAccess(const TStatusAccess& access) {
  http_->SetAccess(access);
}

uint16_t TStatusServer::Port() const {
  return http_->Port();
}

void TStatusServer::AddLogLines(const std::vector<std::string>& lines) {
  // Only the last kRecentLines of a batch can stay.
  const size_t skip = lines.size() > kRecentLines ? lines.size() - kRecentLines : 0;
  logCount_ += lines.size();
  for (size_t i = skip; i < lines.size(); ++i) {
    // Shared and const, so a snapshot can go on holding a line the ring has already dropped.
    recent_.push_back(std::make_shared<const std::string>(CutForPage(lines[i])));
    if (recent_.size() > kRecentLines) recent_.pop_front();
  }
}

void TStatusServer::Publish() {
  auto s = std::make_shared<TStatusSnapshot>();
  s->takenAt = std::chrono::steady_clock::now();
  s->uptimeSeconds = (QDateTime::currentMSecsSinceEpoch() - startedMs_) / 1000;
  s->listening = service_.Running();
  s->listeningPort = service_.ListeningPort();
  s->connections = service_.ConnectionCount();
  s->countCaption = CodePage::ToUtf8(ConnectCountCaption(s->connections));
  if (service_.Running()) {
    for (const TUserSession& u : service_.UserSessions()) {
      // A peer gone, its last words still to be handled, is no longer connected.
      if (!u.Used || u.Socket == nullptr) continue;
      s->peers.push_back({u.RemoteAddr, u.RemotePort, u.ConnectedAt, u.SendBacklog.ReadableBytes(),
                          u.Named, std::string(u.Name.data(), u.NameLength)});
    }
  }
  const TRelayStats& r = service_.Stats();
  // Matched to StatusCounters() by position alone: a counter added or moved here must be added or
  // moved there too, or figures appear under the wrong names.
  s->counters = {r.BroadcastsIn, r.BroadcastsOut, r.Deliveries,    r.BytesIn,
                 r.BytesOut,     r.WordsReplaced, r.Refused,       r.Kicked,
                 r.TurnedAway,   r.RecvOverflows, r.BacklogClosed, r.Reloads};
  if (monitor_) s->loop = monitor_->Stats(s->takenAt);
  s->cluster = service_.ClusterView();
  s->clusterStats = service_.ClusterStats();
  s->traffic = service_.Traffic();
  // The end of the last second given, on the wall clock.
  const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
  // End counts seconds on the steady clock, which has no fixed relation to the wall clock, so only
  // its age carries over. With takenAt at 5000.4 s and End at 5000, the second ended 400 ms before
  // nowMs.
  const auto sinceEnd =
      s->takenAt - std::chrono::steady_clock::time_point(std::chrono::seconds(s->traffic.End));
  s->trafficEndMs = nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(sinceEnd).count();
  // Copies pointers, not text. Ring and count are read in the same call, which lets LogJson work
  // out each line's number from logLast.
  s->log.assign(recent_.begin(), recent_.end());
  s->logLast = logCount_;
  http_->Put(std::move(s));
}

TStatusAccess StatusAccessFor(const TRelayService& service,
                              const std::optional<std::string>& flagAddress) {
  TStatusAccess access = service.ServerConfig().StatusAccess;
  if (flagAddress) access.Address = *flagAddress;
  return access;
}

std::unique_ptr<TStatusServer> OpenStatusPage(const TRelayService& service, TLogPump& pump,
                                              const TLoopMonitor* monitor,
                                              std::optional<uint16_t> flagPort,
                                              const std::optional<std::string>& flagAddress,
                                              bool& failed) {
  failed = false;
  const uint16_t port = flagPort.value_or(service.ServerConfig().StatusPort);
  // Port 0 turns the page off here, though Listen would take it as any free port. A 0 from the
  // command line thus overrides a port in the INI, and failed stays false because this is no
  // error.
  if (port == 0) return nullptr;
  const TStatusAccess access = StatusAccessFor(service, flagAddress);
  auto page = std::make_unique<TStatusServer>(service, monitor);
  std::string why;
  if (!page->Listen(access, port, why)) {
    const std::string line = Gbk("状态页无法启动: ") + CodePage::FromUtf8(why);
    service.Log().AddLogMsg(line, TLogLevel::kError);
    Application::ShowLoggedError(line);
    failed = true;
    return nullptr;
  }
  TStatusServer* const raw = page.get();
  // Set only once the page listens, so a failed start leaves no tap behind. The tap holds a bare
  // pointer: the pump must not call it after the page is gone.
  pump.SetTap([raw](const std::vector<std::string>& lines) { raw->AddLogLines(lines); });
  service.Log().AddLogMsg(Gbk("状态页: http://") + access.Address + ":" +
                          std::to_string(raw->Port()) + "/");
  const std::optional<uint32_t> address = ParseDottedIpv4(access.Address);
  if (address && !IsLoopbackIpv4(*address)) {
    // Who may read it, now that it can be reached from elsewhere.
    service.Log().AddLogMsg(StatusAccessLine(access));
  }
  return page;
}
