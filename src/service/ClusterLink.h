// The join of this relay to the other relays of its channel, through NATS: the event loop's
// side of it, which owns the client's side (TClusterClient).
//
// Each broadcast a local peer sends is published once on the channel's subject; each one
// another relay published comes back to the event loop to be served like a local one. The
// client reconnects by itself; while it is away the relay serves its own peers, and what is
// sent meanwhile is not kept for later.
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
#include <memory>
#include <string>
#include <string_view>

#include "ClusterClient.h"
#include "ClusterSettings.h"
#include "LogQueue.h"
#include "Packet.h"
#include "TimedLogSummary.h"

class TClusterLink : public QObject {
  Q_OBJECT

 public:
  // Messages served per turn of the loop, so that peers and the log get their turns too.
  static constexpr size_t kTurnMessages = 256;
  // Drops and malformed messages are reported at most this often, in milliseconds.
  static constexpr int kReportInterval = 1000;

  using TRemoteHandler = std::function<void(std::string_view origin, const TPacketHeader& header,
                                            std::string_view body)>;

  // settings must be usable (ClusterSettingsProblem gives ""). onRemote is called on the
  // loop's thread for each well-formed broadcast of another relay.
  // What it has to say goes to log.
  TClusterLink(TLogQueue& log, TClusterSettings settings, TRemoteHandler onRemote);
  // Stops the link.
  ~TClusterLink() override;

  // Starts connecting in the background; how it goes is told in the log.
  void Start();
  // Closes the connection and ends the link's thread; what is still queued either way is
  // dropped. Waits for what that thread is in the middle of, each bounded: a connect attempt
  // (2 s per server), a write the server does not take (5 s), the round trip that confirms a
  // (re)connection (2 s), the client's last callbacks after the close (3 s). TClusterClient::Stop
  // says more.
  void Stop();
  // The same, with the client's close left to closer, so that the loop does not wait for it.
  void Retire(TClusterCloser& closer);

  // A broadcast of a local peer, as received. Never blocks: skipped while the link is down,
  // dropped and counted when the outbox is full.
  void Publish(const TPacketHeader& header, std::string_view body);

  // Messages from the channel that were not well-formed broadcasts, and those the inbox
  // could not hold (TClusterClient::kInboxMessages), since the start.
  uint64_t Malformed() const { return malformed_; }
  uint64_t InboxDrops() const;
  // Messages that named this relay as their origin, dropped: the client never hands us our
  // own, so another publisher speaks as us, or another relay was given our name.
  uint64_t OwnOrigin() const { return ownOrigin_; }

  // Said at most this often, with how many since it was last said.
  static constexpr std::chrono::minutes kOwnOriginReportInterval{1};

 private:
  void Drain();
  void ReportDrops();
  void ArmReport();

  TLogQueue& log_;
  const TClusterSettings settings_;
  const TRemoteHandler onRemote_;
  // Only while it runs.
  std::unique_ptr<TClusterClient> client_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer reportTimer_;
  // The loop's view of the link, for logging each loss and return once.
  bool up_ = false;
  bool everUp_ = false;
  uint64_t malformed_ = 0;
  uint64_t reportedMalformed_ = 0;
  uint64_t reportedInboxDrops_ = 0;
  uint64_t reportedOutboxDrops_ = 0;
  uint64_t ownOrigin_ = 0;
  TTimedLogSummary ownOriginLines_;
};
