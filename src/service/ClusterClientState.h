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
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "service/ClusterClient.h"
#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "platform/UniqueFd.h"

// One NATS connection of the link, the closure of its own callbacks: one on its way to the
// first server of the list, or one left behind for it, changes nothing of the link's state.
struct TClusterConnection {
  TClusterClient::TShared* shared = nullptr;
  bool active = false;  // under shared->mu: its losses and returns are the link's
  bool closed = false;  // under shared->mu: its last callback has come
};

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
  // Subscriptions made on any connection, and those whose last callback has returned.
  int subscriptionsMade = 0;
  int subscriptionsDone = 0;
  // Every connection the link made, until it is closed for good: their callbacks' closures.
  std::list<TClusterConnection> connections;

  // Back to the first server of the list after a failover (ClusterHome.cpp): the link is on
  // it; or its thread hands over a connection there, subscribed, for the link's thread to take.
  bool onFirstServer = false;
  bool homeDone = false;
  natsConnection* home = nullptr;
  TClusterConnection* homeConnection = nullptr;
  std::vector<natsSubscription*> homeSubscriptions;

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

// A connection the link's thread uses or is about to, with its callbacks' closure and its
// subscriptions (the broadcasts' first).
struct TInUse {
  natsConnection* nc = nullptr;
  TClusterConnection* closure = nullptr;
  std::vector<natsSubscription*> subs;
};
// Closes and frees it; its closure stays, for callbacks still to come.
void CloseConnection(TInUse& link);

// The client's callbacks, on its own threads; the closure is the shared state.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnDeparture(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnConnected(natsConnection*, void* closure);
void OnSubscriptionDone(void* closure);
// What the client dropped for the subscription counts as dropped by the inbox.
void NoteClientDrops(TShared* s, natsSubscription* sub);

// New options with TLS and credentials from the files read; "" when done, otherwise why not.
std::string SecureOptions(TShared* s, natsOptions** opts);
// Reads the files and sets the options up; "" when done, otherwise why not (GBK). Never a
// link with less than the settings ask for: no TLS, or no credentials, is no link.
std::string Prepare(TShared* s, natsOptions** opts);
// What the client makes of the TLS files and credentials read: "" when it takes them, otherwise
// why not, naming the setting (GBK), as Prepare would say it.
std::string SecurityProblem(const TClusterSettings& settings, const TClusterFiles& files);
// A connection's closure, before the connection is made: its callbacks may come at once.
TClusterConnection* NewConnectionLocked(TShared* s, bool active);
// The servers, the client's bounds and timings, and the callbacks, theirs c's.
natsStatus Configure(natsOptions* opts, TShared* s, TClusterConnection* c);
// Subscribes nc to the channel's subjects (broadcasts first), into subs; the client holds this
// much for each before the inbox takes it.
natsStatus SubscribeChannel(TShared* s, natsConnection* nc, std::vector<natsSubscription*>& subs);
// Whether nc is on the first server of the list.
bool OnFirstServer(natsConnection* nc, const TShared& s);
// Brings the link back to the first server of its list once that one has answered for about a
// minute: on a thread of its own, until it hands a connection over or the link stops, when it
// sets homeDone.
void GoHome(TShared* s);
// The link's thread takes the connection GoHome handed over and closes the one it used.
void TakeHome(TShared* s, TInUse& link, std::unique_lock<std::mutex>& lock);
// Why a first attempt failed, when a server turned the link down (a certificate that does not
// verify, a server in the clear, credentials refused); "" when none could be reached.
std::string Refusal(natsStatus st, const TShared& s);
// The client's own word on what went wrong, bounded, with no credentials in it.
std::string ClientDetail(natsStatus st, const TShared& s);

}  // namespace cluster_client
