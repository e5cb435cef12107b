// The join of this relay to the other relays of its channel, through NATS: the event loop's
// side of it, which owns the client's side (TClusterClient).
//
// Each broadcast a local peer sends is published once on the channel's subject; each one
// another relay published comes back to the event loop to be served like a local one, unless
// it comes later than the stale bound or a second time. The client reconnects by itself; while
// it is away the relay serves its own peers, and what they send meanwhile waits, within the
// stale bound, for the link to return.
//
// Not thread safe, but in loop: nothing here waits on the client, whose calls all run on the
// link's own thread (ClusterClient.h).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClusterSettings.h"
#include "common/LogQueue.h"
#include "engine/DeliveredSequences.h"
#include "engine/Packet.h"
#include "service/ClusterClient.h"
#include "service/TimedLogSummary.h"

// The link's figures since the program started: the service keeps them across reloads.
struct TClusterStats {
  uint64_t Published = 0;      // local broadcasts the client took to send
  uint64_t Received = 0;       // well-formed broadcasts of other relays
  uint64_t DroppedInbox = 0;   // from the channel, more than the inbox holds
  uint64_t DroppedOutbox = 0;  // to the channel, more than the outbox holds
  uint64_t Malformed = 0;      // not a well-formed broadcast or presence
  uint64_t OwnName = 0;        // naming this relay as their origin, from another process
  uint64_t Stale = 0;          // from the channel, later than the stale bound
  uint64_t Duplicate = 0;      // from the channel, delivered before
  uint64_t Expired = 0;        // to the channel, held while the link was down past the bound
  uint64_t Republished = 0;    // sent again after a failover: the lost server may have kept them
  uint64_t Reconnects = 0;     // returns of the link after a loss
  uint64_t Departed = 0;       // relays that said they leave the channel
  uint64_t Forgotten = 0;      // relays dropped from the table unheard, without leaving
  // Broadcasts received by origin relay: any publisher can make names up, so at most
  // kMaxOrigins are kept by name and the rest are counted together.
  static constexpr size_t kMaxOrigins = 64;
  std::map<std::string, uint64_t> PerOrigin;
  uint64_t OtherOrigins = 0;

  void CountOrigin(std::string_view origin);
};

// This relay process on the channel: how the others tell its broadcasts apart and drop what
// comes twice, and how it knows its own when they come back through another server. The
// service keeps it for the life of the process, across reloads of the link.
struct TClusterIdentity {
  uint64_t Process = 0;  // random, never 0
  uint64_t NextSequence = 1;

  static TClusterIdentity Random();
};

// The link as the status page shows it.
struct TClusterView {
  bool enabled = false;  // the settings ask for a link
  bool connected = false;
  std::string server;   // the server connected to, or last connected to, masked
  std::string channel;  // GBK, as the settings give them
  std::string name;
  int64_t sinceMs = 0;  // in this state since, ms since the epoch; 0 while never up
  struct TRelay {
    std::string name;  // GBK bytes as heard, unchecked: escaped where shown
    std::string version;
    int peers = 0;
    int64_t uptimeSeconds = 0;
    int64_t lastHeardMs = 0;
    bool heard = false;  // within the last three periods
    bool self = false;
  };
  std::vector<TRelay> relays;  // this relay first, then the others by name
  uint64_t unlisted = 0;       // presences of names past the table's bound
};

// Why a server turned the link down, as the log says it.
enum class TRefusal { kNone, kCertificate, kNoCertificate, kRefused };

class TClusterLink : public QObject {
  Q_OBJECT

 public:
  // Messages served per turn of the loop, so that peers and the log get their turns too.
  static constexpr size_t kTurnMessages = 256;
  // Drops and malformed messages are reported at most this often, in milliseconds.
  static constexpr int kReportInterval = 1000;

  using TRemoteHandler = std::function<void(std::string_view origin, const TPacketHeader& header,
                                            std::string_view body)>;

  // Relays heard on the channel, at most; the rest are counted.
  static constexpr size_t kMaxRelays = 64;

  // This relay's figures for its presence: game servers connected, seconds since it started.
  struct TSelf {
    int peers = 0;
    uint32_t uptimeSeconds = 0;
  };
  using TSelfSource = std::function<TSelf()>;

  // settings must be usable (ClusterSettingsProblem gives ""). onRemote is called on the
  // loop's thread for each well-formed broadcast of another relay; stats and identity are
  // the service's, and outlive the link; self gives what the presence says.
  // What it has to say goes to log.
  TClusterLink(TLogQueue& log, TClusterSettings settings, TRemoteHandler onRemote,
               TClusterStats& stats, TClusterIdentity& identity, TSelfSource self);
  // Stops the link.
  ~TClusterLink() override;

  const TClusterSettings& Settings() const { return settings_; }

  // Starts connecting in the background; how it goes is told in the log.
  void Start();
  // Closes the connection and ends the link's thread; what is still queued either way is
  // dropped. Waits for what that thread is in the middle of, each bounded: a connect attempt
  // (2 s per server), a write the server does not take (5 s), the round trip that confirms a
  // (re)connection (2 s), the client's last callbacks after the close (3 s). TClusterClient::Stop
  // says more.
  void Stop();
  // The same, with the client's close left to closer, so that the loop does not wait for it;
  // without leave, the channel is not told this relay leaves (it is back at once).
  void Retire(TClusterCloser& closer, bool leave);

  // A broadcast of a local peer, as received. Never blocks: dropped and counted when the
  // outbox is full; while the link is down it waits there, within the stale bound.
  void Publish(const TPacketHeader& header, std::string_view body);

  // Messages from the channel the inbox could not hold (TClusterClient::kInboxMessages), since
  // the link started.
  uint64_t InboxDrops() const;
  // Said at most this often, with how many since it was last said.
  static constexpr std::chrono::minutes kOwnOriginReportInterval{1};
  // The same for broadcasts that came too late, and for those held too long to be sent.
  static constexpr std::chrono::minutes kStaleReportInterval{1};

  // The link's state and the relays heard on the channel; this relay's own entry is left to
  // the caller, which knows its figures.
  TClusterView View() const;

 private:
  void SendPresence();
  void Heard(std::string_view message, uint64_t process);
  void Departed(std::string_view message, uint64_t process);
  // Drops the relays unheard for the forget time.
  void Forget();
  // A broadcast of another relay: delivered unless it is this relay's own, late, or a repeat.
  void Received(const TClusterEvent& event);
  // What the client counted since the last call, into stats_.
  void SyncCounts() const;

  void Drain();
  void ReportDrops();
  void ArmReport();

  TLogQueue& log_;
  const TClusterSettings settings_;
  const TRemoteHandler onRemote_;
  TClusterStats& stats_;
  TClusterIdentity& identity_;
  const TSelfSource self_;
  mutable TClusterClient::TDrops synced_;
  QTimer presenceTimer_;
  struct THeard {
    std::string version;
    int peers = 0;
    int64_t uptimeSeconds = 0;
    int64_t lastHeardMs = 0;
    std::chrono::steady_clock::time_point lastHeard;
    uint64_t process = 0;  // 0: a relay that does not say
  };
  std::map<std::string, THeard> relays_;
  uint64_t unlisted_ = 0;
  std::string server_;
  int64_t sinceMs_ = 0;
  // Only while it runs.
  std::unique_ptr<TClusterClient> client_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer reportTimer_;
  // The loop's view of the link, for logging each loss and return once.
  bool up_ = false;
  bool everUp_ = false;
  TRefusal refusalSaid_ = TRefusal::kNone;
  uint64_t reportedMalformed_ = 0;  // stats_.Malformed when last said
  uint64_t reportedInboxDrops_ = 0;
  uint64_t reportedOutboxDrops_ = 0;
  TTimedLogSummary ownOriginLines_;
  TDeliveredSequences delivered_;
  // The latest broadcast that came too late: from whom and how late, for the summary.
  std::string lateOrigin_;
  int64_t lateByMs_ = 0;
  uint64_t reportedExpired_ = 0;
  TTimedLogSummary staleLines_;
};
