// Back to the first server of the list after a failover. The NATS client keeps a connection
// where it moved and puts the server it lost at the end of its list; the first server is the
// nearest, so the link goes back to it once it has answered again for about a minute: a thread
// of its own tries it, and when it has held, opens the link's connection there (with the whole
// list, so that a later loss moves on as ever), subscribes, and hands that connection to the
// link's thread, which closes the one it used. Between the two, a broadcast may come on both:
// the loop delivers it once, by its origin and sequence.
#include <nats/nats.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "service/ClusterClientState.h"

namespace cluster_client {
namespace {

using namespace std::chrono_literals;

// How long the first server must answer before the link goes back, and how often it is tried
// and asked, in heartbeats: 60 s, 10 s and 5 s by default.
constexpr int kSteadyHeartbeats = 30;
constexpr int kRetryHeartbeats = 5;
constexpr int kAskHeartbeats = 2;
// The round trip that confirms a subscription there, and each answer it gives meanwhile: what
// a stop of the link may wait for.
constexpr int64_t kConfirmTimeoutMs = 2000;
constexpr int64_t kAnswerTimeoutMs = 2000;

// Waits this long; false when the way home has ended meanwhile: the link stops, or is on its
// first server again by the client's own doing.
bool Pause(TShared* s, std::chrono::milliseconds wait) {
  std::unique_lock lock(s->mu);
  return !s->cv.wait_for(lock, wait, [s] { return s->stop || s->onFirstServer; });
}

// A connection made with the link's options and a closure that changes nothing of the link's
// state until it is taken; alone lists the first server only, with no reconnects.
TInUse Connect(TShared* s, bool alone) {
  TInUse c;
  {
    std::lock_guard lock(s->mu);
    c.closure = NewConnectionLocked(s, false);
  }
  natsOptions* opts = nullptr;
  if (!SecureOptions(s, &opts).empty()) {
    natsOptions_Destroy(opts);
    return c;
  }
  natsStatus st = Configure(opts, s, c.closure);
  if (st == NATS_OK && alone) {
    const char* first = s->urls.front().c_str();
    st = natsOptions_SetServers(opts, &first, 1);
    if (st == NATS_OK) st = natsOptions_SetAllowReconnect(opts, false);
  }
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
  if (st == NATS_OK) st = natsConnection_Connect(&c.nc, opts);
  natsOptions_Destroy(opts);
  if (st != NATS_OK) CloseConnection(c);
  return c;
}

// The first server alone, asked every few heartbeats until it has answered for long enough;
// false when it does not, or the way home ends.
bool Holds(TShared* s) {
  TInUse probe = Connect(s, true);
  bool holds = probe.nc != nullptr;
  const auto steady = kSteadyHeartbeats * std::chrono::milliseconds(s->HeartbeatMs());
  const auto ask = kAskHeartbeats * std::chrono::milliseconds(s->HeartbeatMs());
  for (auto asked = 0ms; holds && asked < steady; asked += ask) {
    holds = Pause(s, ask) && natsConnection_FlushTimeout(probe.nc, kAnswerTimeoutMs) == NATS_OK;
  }
  CloseConnection(probe);
  return holds;
}

}  // namespace

bool OnFirstServer(natsConnection* nc, const TShared& s) {
  char url[256] = "";
  return natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK &&
         SameClusterServer(url, s.urls.front());
}

void GoHome(TShared* s) {
  const auto retry = kRetryHeartbeats * std::chrono::milliseconds(s->HeartbeatMs());
  while (Pause(s, retry)) {
    if (!Holds(s)) continue;
    // The list in its order reaches the first server, which has just answered; should it fail
    // now, the connection lands elsewhere and is not taken.
    TInUse home = Connect(s, false);
    if (home.nc == nullptr) continue;
    // Subscribed there a heartbeat before the other connection goes, so that the other
    // servers have learnt of it by then: meanwhile both carry the channel.
    if (!OnFirstServer(home.nc, *s) || SubscribeChannel(s, home.nc, home.subs) != NATS_OK ||
        natsConnection_FlushTimeout(home.nc, kConfirmTimeoutMs) != NATS_OK ||
        !Pause(s, std::chrono::milliseconds(s->HeartbeatMs()))) {
      CloseConnection(home);
      continue;
    }
    std::unique_lock lock(s->mu);
    if (s->stop || s->onFirstServer) {
      lock.unlock();
      CloseConnection(home);
      break;
    }
    s->home = home.nc;
    s->homeConnection = home.closure;
    s->homeSubscriptions = std::move(home.subs);
    s->homeDone = true;
    s->cv.notify_all();
    return;
  }
  std::lock_guard lock(s->mu);
  s->homeDone = true;
  s->cv.notify_all();
}

void TakeHome(TShared* s, TInUse& link, std::unique_lock<std::mutex>& lock) {
  TInUse left = std::move(link);
  link = {s->home, s->homeConnection, std::move(s->homeSubscriptions)};
  s->home = nullptr;
  s->homeConnection = nullptr;
  s->homeSubscriptions.clear();
  left.closure->active = false;
  link.closure->active = true;
  s->onFirstServer = true;
  s->clientDropsSeen = 0;
  char url[256] = "";
  natsConnection_GetConnectedUrl(link.nc, url, sizeof url);
  if (s->up) {
    s->PostLocked(TClusterEvent::Kind::Home, ConnectedUrlForLog(url, s->urls));
  } else {
    // Lost meanwhile where it was: this one's answer makes it up again, as any return does.
    s->confirm = true;
  }
  lock.unlock();
  // What the server still sends on the old subscriptions is delivered, or dropped as a repeat.
  for (natsSubscription* sub : left.subs) natsSubscription_Unsubscribe(sub);
  CloseConnection(left);
  lock.lock();
}

}  // namespace cluster_client
