// The NATS client's side of the cluster link: the client, its callbacks, and a thread of the
// link's own that connects, subscribes and publishes. The loop's side (TClusterLink) hands it
// messages to publish and takes what came back; the two meet only in the bounded inbox and
// outbox here, behind one lock.
//
// Threads: the client calls back on threads of its own, which only copy into the inbox and
// wake the loop through WakeFd. The link's thread makes every call that can block on the
// client (a connect attempt, a full socket, its lock held by a reconnect), so that none of
// them runs on the event loop. Every public function runs on the loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "engine/ClusterWire.h"

// What the client's side tells the loop, in the order it happened.
struct TClusterEvent {
  // Unusable: a file the settings name cannot be read or used, or the client refused what it
  // holds; the link's thread tries again every kFilesRetry. Refused: a server turned the link
  // down (a certificate that does not verify, credentials it does not take); the client
  // retries. Warning: something the operator should hear of, the link goes on.
  // Presence, Departure: a message on the channel's presence or departure subject.
  enum class Kind {
    Message,
    Presence,
    Departure,
    Up,
    Home,
    Down,
    Unreachable,
    Failed,
    Unusable,
    Refused,
    Warning
  };
  Kind kind;
  // Home: the link moved back to the first server of its list, without a loss.
  // The message (Message, Presence, Departure), the server connected to (Up, Home), why it failed
  // (Failed, Unusable, Refused), what to say (Warning).
  std::string data;
  // What came with a message in its headers: all of it for a broadcast of a relay that sends
  // it (Sequence 0: none), the process alone for a presence or departure (0: none).
  ClusterWire::TStamp stamp{};
};

// A local broadcast on its way to the channel, as ClusterWire encodes it, with its stamp.
struct TOutgoing {
  std::string message;
  uint64_t sequence = 0;
  int64_t sentMs = 0;  // when the relay received it, ms since 1970
};

class TClusterClient {
 public:
  // Messages from the channel waiting for the loop, at most; past this they are dropped and
  // counted: a relay that cannot keep up with its channel must not grow without end.
  static constexpr size_t kInboxMessages = 8192;
  static constexpr size_t kInboxBytes = 16 * 1024 * 1024;
  // The same for local broadcasts waiting to be published.
  static constexpr size_t kOutboxMessages = 8192;
  static constexpr size_t kOutboxBytes = 16 * 1024 * 1024;

  // How long the link's thread waits before it reads files that could not be used again.
  static constexpr int kFilesRetryMs = 10000;

  // Published messages kept for a failover, at most: what a server that hung may have
  // swallowed before it was given up goes out again through the next one.
  static constexpr size_t kRecentMessages = 8192;
  static constexpr size_t kRecentBytes = 16 * 1024 * 1024;
  // A server that leaves this many pings unanswered is given up.
  static constexpr int kMaxPingsOut = 2;

  // settings must be usable (ClusterSettingsProblem gives ""). The files they name are read
  // by the link's thread, never by the loop. process is this relay process's identity on the
  // channel (ClusterWire::TStamp).
  TClusterClient(TClusterSettings settings, uint64_t process);
  // Stops the link's thread.
  ~TClusterClient();
  TClusterClient(const TClusterClient&) = delete;
  TClusterClient& operator=(const TClusterClient&) = delete;

  // Whether the client takes the files the settings name, read as the link reads them: ""
  // when it does, otherwise why not (GBK), as the link would say it. For a check of the
  // settings before a start; reads files, so not on the loop.
  static std::string FilesProblem(const TClusterSettings& settings, const TClusterFiles& files);

  // Readable while the inbox has something for the loop; -1 when it could not be made.
  int WakeFd() const;

  // Starts the link's thread, which connects; false when no thread could be started.
  bool Start();
  // Closes the connection and ends the link's thread; what is still queued either way is
  // dropped. A link that is up first tells the channel this relay leaves it (LeaveOnStop), and
  // waits for the server to have it (1 s at most). Waits for what that thread is in the middle
  // of, each bounded: a connect attempt (2 s per server), a write the server does not take
  // (5 s: the subscription at the start, a publish), the round trip that confirms a
  // (re)connection (2 s), and after the close the client's last callbacks (3 s). A call into
  // the client may also first wait for its lock while a reconnect holds it.
  void Stop();
  // Whether a stop tells the channel this relay leaves it (it does unless told otherwise): not
  // when the link is only set up again on the same channel under the same name.
  void LeaveOnStop(bool leave);

  // Connected with the subscription confirmed, and not lost since.
  bool Up() const;
  // Queues a message for the link's thread; false when the outbox is full, and counted. While
  // the link is down it waits, up to the stale bound, for the link to come back.
  bool Offer(TOutgoing message);
  // This relay's presence, to be published on the presence subject; one waits at most, the
  // newest.
  void OfferPresence(std::string message);

  // At most `most` events, oldest first; what is left wakes the loop again. With them, the
  // messages the inbox dropped so far, and those the outbox held past the stale bound.
  struct TTaken {
    std::vector<TClusterEvent> events;
    uint64_t inboxDrops = 0;
    uint64_t expired = 0;
  };
  TTaken Take(size_t most);

  // Messages dropped so far: from the channel (inbox) and to it (outbox: full; expired: held
  // while the link was down past the stale bound); those the client took to send
  // (published), and those sent again after a failover (republished).
  struct TDrops {
    uint64_t inbox = 0;
    uint64_t outbox = 0;
    uint64_t published = 0;
    uint64_t expired = 0;
    uint64_t republished = 0;
  };
  TDrops Drops() const;

  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
  std::thread thread_;
};

// Closes clients the loop is done with on threads of their own: a close waits for what the
// link's thread is in the middle of (TClusterClient::Stop), seconds with a server that does
// not answer, and the loop must not. Not thread safe, but in loop.
class TClusterCloser {
 public:
  TClusterCloser() = default;
  // Waits for the closes under way, each bounded as TClusterClient::Stop says.
  ~TClusterCloser();
  TClusterCloser(const TClusterCloser&) = delete;
  TClusterCloser& operator=(const TClusterCloser&) = delete;

  void Close(std::unique_ptr<TClusterClient> client);

 private:
  struct TClosing {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<TClosing>> closing_;
};
