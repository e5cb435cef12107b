// What the cluster client's two sides share: the state that the loop, the link's thread and
// the client's callbacks hold in common, and how the link's thread sets the client up. Private
// to ClusterClient.cpp (the link's thread) and ClusterClientSetup.cpp (the client's options and
// callbacks).
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ClusterClient.h"
#include "ClusterFiles.h"
#include "ClusterSettings.h"
#include "UniqueFd.h"

// What the loop, the link's thread and the client's callbacks share. The callbacks get a raw
// pointer to it; the link's thread keeps it alive until the client has made its last call.
struct TClusterClient::TShared {
  TClusterSettings settings;
  // What the files held when the link was set up: the client asks for the credentials at
  // each (re)connection, from threads of its own, and only reads them.
  TClusterFiles files;
  std::string subject;
  std::string presenceSubject;
  std::string departureSubject;
  std::vector<std::string> urls;
  std::string name;
  std::string process;  // ClusterWire::FormatProcess of this relay process
  TUniqueFd wake;       // eventfd: the inbox has something for the loop

  std::mutex mu;
  std::condition_variable cv;  // the link's thread waits on it

  // Client threads to the loop.
  std::deque<TClusterEvent> inbox;
  size_t inboxMessages = 0;
  size_t inboxBytes = 0;
  bool wakePending = false;
  uint64_t inboxDrops = 0;
  int64_t clientDropsSeen = 0;

  // The loop to the link's thread.
  std::deque<TOutgoing> outbox;
  size_t outboxBytes = 0;
  uint64_t outboxDrops = 0;
  uint64_t expired = 0;
  uint64_t published = 0;
  uint64_t republished = 0;
  std::string presence;  // waiting to be published; empty: none

  // Published lately: what the server may not have passed on when it is found hung, sent
  // again through the next one after a loss (the others drop what they had by its sequence).
  std::deque<TOutgoing> recent;
  size_t recentBytes = 0;
  // When the last loss was noticed, ms since 1970; what was published within
  // UnnoticedMs() before it goes out again once the link is back.
  int64_t lostAtMs = 0;
  bool republish = false;

  bool stop = false;
  // Tell the channel this relay leaves before the close.
  bool leave = true;
  // A (re)connection waits to be confirmed by a round trip.
  bool confirm = false;
  // Losses of the connection so far: a confirmation that raced with a loss is void.
  uint64_t losses = 0;
  bool closed = false;
  int subscriptionsDone = 0;

  // Publishing is allowed: connected, subscription confirmed, no loss since.
  std::atomic<bool> up{false};

  void WakeLocked() {
    if (wakePending) return;
    wakePending = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.Get(), &one, sizeof one);
  }
  void PostLocked(TClusterEvent::Kind kind, std::string data = {}) {
    inbox.push_back({kind, std::move(data)});
    WakeLocked();
  }

  int64_t HeartbeatMs() const { return int64_t{settings.HeartbeatSeconds} * 1000; }
  int64_t StaleMs() const { return int64_t{settings.StaleSeconds} * 1000; }
  // How long a server can have been hung before the pings give it up, and a second more.
  int64_t UnnoticedMs() const { return (TClusterClient::kMaxPingsOut + 1) * HeartbeatMs() + 1000; }
};

namespace cluster_client {

using TShared = TClusterClient::TShared;

// The client's callbacks, on its own threads; the closure is the shared state.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnDeparture(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnConnected(natsConnection*, void* closure);
void OnSubscriptionDone(void* closure);
// What the client dropped for the subscription counts as dropped by the inbox.
void NoteClientDrops(TShared* s, natsSubscription* sub);

// Reads the files and sets the options up; "" when done, otherwise why not (GBK). Never a
// link with less than the settings ask for: no TLS, or no credentials, is no link.
std::string Prepare(TShared* s, natsOptions** opts);
// What the client makes of the TLS files and credentials read: "" when it takes them, otherwise
// why not, naming the setting (GBK), as Prepare would say it.
std::string SecurityProblem(const TClusterSettings& settings, const TClusterFiles& files);
// The servers, the client's bounds and timings, and the callbacks.
natsStatus Configure(natsOptions* opts, TShared* s);
// Why a first attempt failed, when a server turned the link down (a certificate that does not
// verify, a server in the clear, credentials refused); "" when none could be reached.
std::string Refusal(natsStatus st, const TShared& s);
// The client's own word on what went wrong, bounded, with no credentials in it.
std::string ClientDetail(natsStatus st, const TShared& s);

}  // namespace cluster_client
