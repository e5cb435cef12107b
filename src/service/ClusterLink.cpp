/*
 * Joins this relay's event loop to a TClusterClient that talks to NATS. Start checks the URLs,
 * creates the client and watches its wake descriptor; when that fires, Drain takes a batch of
 * events and turns them into deliveries, table updates, log lines and state changes. Publish goes
 * the other way, stamping each local broadcast with the process number and the next sequence.
 * Presences heard fill a bounded table of relays, which View copies out and Forget prunes. The
 * client keeps its own running counts, and SyncCounts moves what is new in them into the shared
 * statistics, so it has to run before the client is let go.
 */
#include "service/ClusterLink.h"

#include <QDateTime>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <random>
#include <utility>

#include "common/LogQueue.h"
#include "engine/ClusterWire.h"
#include "platform/CodePage.h"

namespace {

// Two relays given one name would lose each other's notices without a word otherwise.
std::string OwnOriginLine(const std::string& name, uint64_t count) {
  // Static, so the three conversions are done on the first call only.
  static const std::string head = Gbk("集群中另有发布者使用本机名称 ");
  static const std::string middle = Gbk("，丢弃其消息 ");
  static const std::string tail = Gbk(" 条 (两台中继同名会丢失彼此的广播)");
  return head + name + middle + std::to_string(count) + tail;
}

// The values are the kinds given to staleLines_.Log, and the constructor's callback casts them
// back to choose the summary's wording.
enum TLateKind { kArrivedLate, kHeldTooLong };

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// A notice that comes late is worse than none: what came too late, and what waited too long
// for the link to be sent.
std::string LateLine(TLateKind kind, int staleSeconds, const std::string& origin, int64_t lateMs,
                     uint64_t count) {
  // A count of 0 asks for the line about a single broadcast; any other count gives the summary
  // line.
  const std::string bound = std::to_string(staleSeconds);
  if (kind == kHeldTooLong) {
    return count == 0 ? Gbk("集群连接中断，广播超过 ") + bound + Gbk(" 秒未能发出，不再发出")
                      : Gbk("集群连接中断期间超过 ") + bound + Gbk(" 秒未能发出的广播，丢弃 ") +
                            std::to_string(count) + Gbk(" 条");
  }
  const std::string clocks = Gbk("请确认各中继时钟同步");
  if (count == 0) {
    return Gbk("集群消息迟到 ") + Seconds(lateMs) + Gbk(" 秒 (来自 ") + origin + Gbk(")，超过 ") +
           bound + Gbk(" 秒不再投递 (") + clocks + ")";
  }
  return Gbk("集群消息迟到超过 ") + bound + Gbk(" 秒，不再投递，丢弃 ") + std::to_string(count) +
         Gbk(" 条 (最近一条来自 ") + origin + Gbk("，迟到 ") + Seconds(lateMs) + Gbk(" 秒；") +
         clocks + ")";
}

// A server turned the link down: its certificate did not verify, or it refused ours or our
// credentials (perhaps for want of a certificate).
TRefusal RefusalOf(const TClusterSettings& settings, const std::string& reason) {
  // The client gives the chain check's failure with the depth of the certificate, the name
  // check's as a mismatch.
  if (reason.find("depth=") != std::string::npos ||
      reason.find("hostname mismatch") != std::string::npos ||
      reason.find("verify") != std::string::npos) {
    return TRefusal::kCertificate;
  }
  // The hint about a missing client certificate needs all three: TLS in use, no certificate
  // configured, and a failure that mentions PONG. Otherwise it is a plain refusal.
  return settings.Tls() && settings.CertFile.empty() && reason.find("PONG") != std::string::npos
             ? TRefusal::kNoCertificate
             : TRefusal::kRefused;
}

// A certificate that does not verify is said as such, with what it was checked against.
std::string RefusedLine(const TClusterSettings& settings, TRefusal refusal,
                        const std::string& reason) {
  if (refusal == TRefusal::kCertificate) {
    return Gbk("集群服务器证书未通过验证 (证书主机名 ") + settings.VerifiedHost() +
           Gbk(")，不会以明文连接，仅服务本机，自动重试中: ") + reason;
  }
  return Gbk("集群服务器拒绝连接，仅服务本机，自动重试中: ") + reason +
         (refusal == TRefusal::kNoCertificate
              ? Gbk(" (服务器可能要求客户端证书: 客户端证书、客户端私钥)")
              : std::string());
}

}  // namespace

// A name already in the map goes on being counted when the map is full; only new names fall to
// OtherOrigins. With 64 names kept, a 65th adds to OtherOrigins on each of its broadcasts.
void TClusterStats::CountOrigin(std::string_view origin) {
  const auto it = PerOrigin.find(std::string(origin));
  if (it != PerOrigin.end()) {
    ++it->second;
  } else if (PerOrigin.size() < kMaxOrigins) {
    PerOrigin.emplace(origin, 1);
  } else {
    ++OtherOrigins;
  }
}

// Draws again while the result is 0, because 0 in a stamp means a process that does not say who it
// is.
TClusterIdentity TClusterIdentity::Random() {
  std::random_device random;
  TClusterIdentity identity;
  while (identity.Process == 0) {
    // The first draw is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. Halves of 1 and 2 give 4294967298.
    identity.Process = uint64_t{random()} << 32 | random();
  }
  return identity;
}

// The two summary callbacks read settings_, lateOrigin_ and lateByMs_ when a summary is made, not
// now. staleLines_ is declared after the fields it reads, so it is destroyed before them; keep
// that order in the class.
TClusterLink::TClusterLink(TLogQueue& log, TClusterSettings settings, TRemoteHandler onRemote,
                           TClusterStats& stats, TClusterIdentity& identity, TSelfSource self)
    : log_(log),
      settings_(std::move(settings)),
      onRemote_(std::move(onRemote)),
      stats_(stats),
      identity_(identity),
      self_(std::move(self)),
      ownOriginLines_(log, 1, kOwnOriginReportInterval,
                      [this](int, std::string_view, uint64_t count) {
                        return OwnOriginLine(settings_.Name, count);
                      }),
      staleLines_(log, 1, kStaleReportInterval, [this](int kind, std::string_view, uint64_t count) {
        return LateLine(static_cast<TLateKind>(kind), settings_.StaleSeconds, lateOrigin_,
                        lateByMs_, count);
      }) {
  // The counts run from the program's start, across links: said from here on.
  reportedMalformed_ = stats_.Malformed;
  // Two relays of one name, and notices that never reach the players, are for the operator.
  ownOriginLines_.Summary().SetLevel(TLogLevel::kWarning);
  staleLines_.Summary().SetLevel(TLogLevel::kWarning);
  // One shot for each arming: ReportDrops runs once, and the timer then rests until something new
  // is dropped.
  reportTimer_.setSingleShot(true);
  connect(&reportTimer_, &QTimer::timeout, this, &TClusterLink::ReportDrops);
  // Only the period is set here; the timer starts when the link comes up and stops when it goes
  // down.
  presenceTimer_.setInterval(settings_.PresenceSeconds * 1000);
  connect(&presenceTimer_, &QTimer::timeout, this, &TClusterLink::SendPresence);
}

TClusterLink::~TClusterLink() {
  Stop();
}

// Each failure returns with client_ still empty, so the other methods see either no client or one
// whose thread was started. A second call while it runs does nothing.
void TClusterLink::Start() {
  if (client_) return;
  std::vector<std::string> urls = SplitClusterUrls(settings_.Urls);
  std::string where;
  for (const std::string& url : urls) {
    if (!where.empty()) where += ',';
    where += MaskedUrl(url);
  }
  // A URL the client cannot read would have its error quote it, secrets and all.
  if (const std::string problem = ClusterUrlsProblem(urls); !problem.empty()) {
    log_.AddLogMsg(Gbk("集群地址无效，仅服务本机: ") + problem, TLogLevel::kWarning);
    return;
  }
  auto client = std::make_unique<TClusterClient>(settings_, identity_.Process);
  if (client->WakeFd() < 0) {
    log_.AddLogMsg(Gbk("集群启动失败，仅服务本机: eventfd"));
    return;
  }
  log_.AddLogMsg(Gbk("集群: 连接 ") + where + Gbk("，频道 ") + settings_.Channel + Gbk("，名称 ") +
                 settings_.Name +
                 (settings_.Tls() ? Gbk("，TLS (证书主机名 ") + settings_.VerifiedHost() + ")"
                                  : std::string()));
  // Connected before the client's thread starts, so its first wake-up finds a listener. Drain
  // still cannot run before client_ is set below, as both happen on the loop's thread.
  notifier_ = std::make_unique<QSocketNotifier>(client->WakeFd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TClusterLink::Drain);
  if (!client->Start()) {
    // The notifier goes first, because the local client and its descriptor end with this function.
    notifier_.reset();
    log_.AddLogMsg(Gbk("集群启动失败，仅服务本机: thread"));
    return;
  }
  client_ = std::move(client);
}

// The order matters: the client stops first so that its last counts are in, SyncCounts reads them
// while it still exists, and the notifier is dropped before the client whose descriptor it
// watches. The summaries are flushed so that what they hold back is not lost.
void TClusterLink::Stop() {
  if (!client_) return;
  client_->Stop();
  SyncCounts();
  presenceTimer_.stop();
  notifier_.reset();
  reportTimer_.stop();
  ownOriginLines_.FlushAll();
  staleLines_.FlushAll();
  client_.reset();
  up_ = false;
}

// Everything that needs client_ comes before the move, which leaves it empty; from then on
// Publish, Drain and a later Stop return at once.
void TClusterLink::Retire(TClusterCloser& closer, bool leave) {
  if (!client_) return;
  SyncCounts();
  presenceTimer_.stop();
  notifier_.reset();
  reportTimer_.stop();
  ownOriginLines_.FlushAll();
  staleLines_.FlushAll();
  client_->LeaveOnStop(leave);
  closer.Close(std::move(client_));
  up_ = false;
}

void TClusterLink::Publish(const TPacketHeader& header, std::string_view body) {
  if (!client_) return;
  try {
    // The braces evaluate left to right, so a throw from Encode uses up no sequence number. A
    // broadcast the outbox refuses has used its number, which leaves a gap in what the others
    // receive.
    TOutgoing out{ClusterWire::Encode(settings_.Name, header, body), identity_.NextSequence++,
                  QDateTime::currentMSecsSinceEpoch()};
    if (!client_->Offer(std::move(out))) ArmReport();
  } catch (const std::exception&) {
    // Out of memory for one copy: this broadcast stays local, the peers here still get it.
  }
}

// Without a client, the figure of the last report is given.
uint64_t TClusterLink::InboxDrops() const {
  if (!client_) return reportedInboxDrops_;
  return client_->Drops().inbox;
}

void TClusterLink::Drain() {
  if (!client_) return;
  const TClusterClient::TTaken taken = client_->Take(kTurnMessages);
  const bool dropsPending = taken.inboxDrops != reportedInboxDrops_;
  // One call for each expired broadcast, so that the summary's count is right: with 2 reported and
  // 5 now expired, three calls are made.
  for (; reportedExpired_ < taken.expired; ++reportedExpired_) {
    staleLines_.Log(kHeldTooLong, {}, LateLine(kHeldTooLong, settings_.StaleSeconds, {}, 0, 0));
  }
  for (const TClusterEvent& event : taken.events) {
    switch (event.kind) {
      case TClusterEvent::Kind::Message:
        Received(event);
        break;
      case TClusterEvent::Kind::Presence:
        Heard(event.data, event.stamp.Process);
        break;
      case TClusterEvent::Kind::Departure:
        Departed(event.data, event.stamp.Process);
        break;
      case TClusterEvent::Kind::Up:
        // A repeated Up is ignored. Inside, everUp_ is read for the wording and the reconnect
        // count before it is set, so the first connection is not counted as a return.
        if (!up_) {
          log_.AddLogMsg(Gbk(everUp_ ? "集群连接恢复: " : "集群已连接: ") + event.data);
          if (everUp_) ++stats_.Reconnects;
          up_ = everUp_ = true;
          // A refusal after the next loss is then said again, even if it is of the same kind.
          refusalSaid_ = TRefusal::kNone;
          server_ = event.data;
          sinceMs_ = QDateTime::currentMSecsSinceEpoch();
          // Said at once, so that the others know of it before the period is out.
          SendPresence();
          presenceTimer_.start();
        }
        break;
      case TClusterEvent::Kind::Home:
        log_.AddLogMsg(Gbk("集群回到首选服务器: ") + event.data);
        // Only the server changes: the link did not go down, so up_ and sinceMs_ stand.
        server_ = event.data;
        break;
      case TClusterEvent::Kind::Down:
        // A Down before the link was ever up, or a second one in a row, says nothing and leaves
        // sinceMs_ alone.
        if (up_) {
          log_.AddLogMsg(Gbk("集群连接中断，继续服务本机，自动重连中..."));
          up_ = false;
          sinceMs_ = QDateTime::currentMSecsSinceEpoch();
          presenceTimer_.stop();
        }
        break;
      case TClusterEvent::Kind::Unreachable:
        log_.AddLogMsg(Gbk("集群服务器无法连接，继续服务本机，自动重试中..."));
        break;
      case TClusterEvent::Kind::Failed:
        log_.AddLogMsg(Gbk("集群地址无效，仅服务本机: ") + event.data);
        break;
      case TClusterEvent::Kind::Unusable:
        log_.AddLogMsg(Gbk("集群证书或凭据无法使用，仅服务本机，稍后重试: ") + event.data,
                       TLogLevel::kWarning);
        break;
      case TClusterEvent::Kind::Refused:
        // Once until the link is up: each retry (every 10 s, through any server of the list)
        // words its failure a little differently; a refusal of another kind is said again.
        if (const TRefusal refusal = RefusalOf(settings_, event.data); refusal != refusalSaid_) {
          refusalSaid_ = refusal;
          log_.AddLogMsg(RefusedLine(settings_, refusal, event.data), TLogLevel::kWarning);
        }
        break;
      case TClusterEvent::Kind::Warning:
        log_.AddLogMsg(Gbk("集群: ") + event.data, TLogLevel::kWarning);
        break;
    }
  }
  // Received counts malformed broadcasts without arming the timer, so this check does it once for
  // the whole batch.
  if (dropsPending || stats_.Malformed != reportedMalformed_) ArmReport();
}

// The order of the tests decides which figure a message counts in. This process's own echoes go
// first, or they would be taken for another relay using the same name; lateness comes before
// repetition, so a late message is never put to delivered_.
void TClusterLink::Received(const TClusterEvent& event) {
  const auto remote = ClusterWire::Decode(event.data);
  if (!remote) {
    ++stats_.Malformed;
    return;
  }
  const ClusterWire::TStamp& stamp = event.stamp;
  // This process's own, back through another server after the link moved: not news.
  if (stamp.Process == identity_.Process) return;
  if (remote->Origin == settings_.Name) {
    ++stats_.OwnName;
    ownOriginLines_.Log(0, {}, OwnOriginLine(settings_.Name, 1));
    return;
  }
  // Sequence 0 marks a broadcast without a usable stamp: neither its age nor a repeat can be told,
  // so it is delivered.
  if (stamp.Sequence != 0) {
    const int64_t late = QDateTime::currentMSecsSinceEpoch() - stamp.SentMs;
    // With a bound of 30 s, 30000 ms late is still delivered and 30001 is not. A sender whose
    // clock runs ahead gives a negative value, which passes.
    if (late > int64_t{settings_.StaleSeconds} * 1000) {
      ++stats_.Stale;
      lateOrigin_.assign(remote->Origin);
      lateByMs_ = late;
      staleLines_.Log(kArrivedLate, {},
                      LateLine(kArrivedLate, settings_.StaleSeconds, lateOrigin_, late, 0));
      return;
    }
    if (!delivered_.First(stamp.Process, stamp.Sequence)) {
      ++stats_.Duplicate;
      return;
    }
  }
  ++stats_.Received;
  stats_.CountOrigin(remote->Origin);
  // An exception from the handler ends here, so the rest of the batch is still served; the message
  // already counts as received.
  try {
    onRemote_(remote->Origin, remote->Header, remote->Body);
  } catch (const std::exception& e) {
    log_.AddLogMsg("[Exception] TClusterLink::Drain");
    log_.AddLogMsg(e.what());
  }
}

// Forget comes before the check of the link, and is called from nowhere else, so the table is
// pruned at the pace of the presences.
void TClusterLink::SendPresence() {
  Forget();
  if (!client_ || !client_->Up()) return;
  const TSelf self = self_ ? self_() : TSelf{};
  try {
    client_->OfferPresence(ClusterWire::EncodePresence(
        {settings_.Name, static_cast<uint16_t>(std::clamp(self.peers, 0, 65535)),
         self.uptimeSeconds, ZV_VERSION}));
  } catch (const std::exception&) {
    // Out of memory for a hundred bytes: the next period says it.
  }
}

void TClusterLink::Departed(std::string_view message, uint64_t process) {
  const auto name = ClusterWire::DecodeDeparture(message);
  if (!name) {
    ++stats_.Malformed;
    ArmReport();
    return;
  }
  const auto it = relays_.find(std::string(*name));
  if (it == relays_.end()) return;
  // A process that left under a name a newer one took already (a quick restart) is not it.
  if (process != 0 && it->second.process != 0 && process != it->second.process) return;
  relays_.erase(it);
  ++stats_.Departed;
  log_.AddLogMsg(Gbk("集群: 中继 ") + std::string(*name) + Gbk(" 已离开频道"));
}

void TClusterLink::Forget() {
  // The steady clock, so that a change of the system time does not make relays look old or fresh.
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(settings_.ForgetSeconds);
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (now - it->second.lastHeard < limit) {
      ++it;
      continue;
    }
    ++stats_.Forgotten;
    log_.AddLogMsg(Gbk("集群: 中继 ") + it->first + Gbk(" 已 ") +
                       std::to_string(settings_.ForgetSeconds) +
                       Gbk(" 秒未收到，且未通告离开，不再列出"),
                   TLogLevel::kWarning);
    // erase returns the next entry, so the loop must not advance again; the log line above reads
    // the name while the entry still exists.
    it = relays_.erase(it);
  }
}

// Updates the relay's row or makes one, within kMaxRelays. This relay's own name is never entered,
// which is why View leaves its entry to the caller.
void TClusterLink::Heard(std::string_view message, uint64_t process) {
  const auto presence = ClusterWire::DecodePresence(message);
  if (!presence) {
    ++stats_.Malformed;
    ArmReport();
    return;
  }
  if (presence->Name == settings_.Name) return;  // counted with the broadcasts, if any
  const auto now = std::chrono::steady_clock::now();
  std::string name(presence->Name);
  auto it = relays_.find(name);
  if (it == relays_.end()) {
    if (relays_.size() >= kMaxRelays) {
      // Full: a relay unheard for three periods gives its place, otherwise the newcomer is
      // only counted. Names are anyone's to make up; the table never grows past its bound.
      auto oldest = std::min_element(
          relays_.begin(), relays_.end(),
          [](const auto& a, const auto& b) { return a.second.lastHeard < b.second.lastHeard; });
      // With a period of 10 s, a row last heard 29 s ago keeps its place and one at 30 s gives it
      // up. unlisted_ counts presences, so one relay left out adds to it each time it is heard.
      if (now - oldest->second.lastHeard < 3 * std::chrono::seconds(settings_.PresenceSeconds)) {
        ++unlisted_;
        return;
      }
      relays_.erase(oldest);
    }
    it = relays_.emplace(std::move(name), THeard{}).first;
  }
  THeard& h = it->second;
  h.version.assign(presence->Version);
  h.peers = presence->Peers;
  h.uptimeSeconds = presence->UptimeSeconds;
  h.lastHeard = now;
  h.lastHeardMs = QDateTime::currentMSecsSinceEpoch();
  // The latest process takes over the row, which lets Departed tell a restarted relay from the one
  // it replaced.
  h.process = process;
}

// The client's counts only need their growth added: at 10 when last synced and 14 now, Published
// gains 4. Calling it twice in a row adds nothing twice, so View may do so at any time.
void TClusterLink::SyncCounts() const {
  if (!client_) return;
  const TClusterClient::TDrops now = client_->Drops();
  stats_.Published += now.published - synced_.published;
  stats_.DroppedInbox += now.inbox - synced_.inbox;
  stats_.DroppedOutbox += now.outbox - synced_.outbox;
  stats_.Expired += now.expired - synced_.expired;
  stats_.Republished += now.republished - synced_.republished;
  synced_ = now;
}

// Although const, this also brings the shared statistics up to date, so a caller that shows both
// should read them after this call.
TClusterView TClusterLink::View() const {
  SyncCounts();
  TClusterView v;
  v.enabled = true;
  v.connected = up_;
  v.server = server_;
  v.channel = settings_.Channel;
  v.name = settings_.Name;
  v.sinceMs = sinceMs_;
  v.unlisted = unlisted_;
  const auto now = std::chrono::steady_clock::now();
  const auto window = 3 * std::chrono::seconds(settings_.PresenceSeconds);
  for (const auto& [name, h] : relays_) {
    v.relays.push_back({name, h.version, h.peers, h.uptimeSeconds, h.lastHeardMs,
                        now - h.lastHeard < window, false});
  }
  return v;
}

void TClusterLink::ArmReport() {
  // A running timer is left alone: restarting it on each drop would put the report off for as long
  // as drops keep coming.
  if (!reportTimer_.isActive()) reportTimer_.start(kReportInterval);
}

void TClusterLink::ReportDrops() {
  // Starts from the figures already reported, so that without a client neither drop line is said
  // and only malformed messages can be.
  TClusterClient::TDrops drops{reportedInboxDrops_, reportedOutboxDrops_};
  if (client_) drops = client_->Drops();
  // Each line gives the growth since the last report: 3 reported and 10 now says 7, and then 10
  // becomes the new base.
  if (drops.inbox != reportedInboxDrops_) {
    log_.AddLogMsg(Gbk("集群消息过多，来不及处理，丢弃 ") +
                   std::to_string(drops.inbox - reportedInboxDrops_) + Gbk(" 条"));
    reportedInboxDrops_ = drops.inbox;
  }
  if (drops.outbox != reportedOutboxDrops_) {
    log_.AddLogMsg(Gbk("集群发送过多，来不及发出，丢弃 ") +
                   std::to_string(drops.outbox - reportedOutboxDrops_) + Gbk(" 条"));
    reportedOutboxDrops_ = drops.outbox;
  }
  if (stats_.Malformed != reportedMalformed_) {
    log_.AddLogMsg(Gbk("集群消息格式不符，丢弃 ") +
                   std::to_string(stats_.Malformed - reportedMalformed_) + Gbk(" 条"));
    reportedMalformed_ = stats_.Malformed;
  }
}
