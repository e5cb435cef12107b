// The cluster link's own thread: it sets the client up, subscribes, publishes what the loop
// queues and closes the client; and the loop's side of the hand-over (ClusterClient.h).
#include "ClusterClient.h"

#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "ClusterClientState.h"
#include "ClusterSettings.h"
#include "ClusterWire.h"
#include "UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using namespace cluster_client;

// What the client itself may hold for the subscription before our callback takes it: the
// callback only copies, so this fills only when the inbox is full too.
constexpr int kClientPendingMessages = 4096;
constexpr int kClientPendingBytes = 8 * 1024 * 1024;
// The round trip that confirms the subscription after a (re)connection.
constexpr int64_t kConfirmTimeoutMs = 2000;
// How often the link's thread looks for messages the client dropped.
constexpr auto kDropsPoll = 500ms;
// How long a close waits for the client's last callbacks.
constexpr auto kCloseWait = 3s;

// Publishes what the loop queued and confirms each (re)connection, until told to stop.
void Serve(TShared* s, natsConnection* nc, natsSubscription* sub) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->cv.wait_for(lock, kDropsPoll, [s] {
          return s->stop || s->confirm || !s->outbox.empty() || !s->presence.empty();
        })) {
      lock.unlock();
      NoteClientDrops(s, sub);
      lock.lock();
      continue;
    }
    if (s->stop) return;
    if (s->confirm) {
      s->confirm = false;
      const uint64_t losses = s->losses;
      lock.unlock();
      // The server has our subscription once it answers: only then does the link count as
      // up, so that the log line means the channel's broadcasts will come.
      const natsStatus st = natsConnection_FlushTimeout(nc, kConfirmTimeoutMs);
      char url[256] = "";
      natsConnection_GetConnectedUrl(nc, url, sizeof url);
      lock.lock();
      if (s->stop) return;
      if (losses != s->losses) continue;  // lost again meanwhile; the next one confirms
      if (st != NATS_OK) {
        // Connected but not answering yet: try again shortly, unless it is lost meanwhile
        // (its return confirms itself).
        s->cv.wait_for(lock, 500ms, [s] { return s->stop; });
        if (losses == s->losses) s->confirm = true;
        continue;
      }
      s->up = true;
      s->PostLocked(TClusterEvent::Kind::Up, ConnectedUrlForLog(url, s->urls));
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(s->outbox);
    s->outboxBytes = 0;
    std::string presence;
    presence.swap(s->presence);
    lock.unlock();
    uint64_t published = 0;
    for (const std::string& m : batch) {
      // Down: the rest is dropped, not kept for the return.
      if (!s->up || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) break;
      if (natsConnection_Publish(nc, s->subject.c_str(), m.data(), static_cast<int>(m.size())) ==
          NATS_OK) {
        ++published;
      }
    }
    if (!presence.empty() && s->up && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
      natsConnection_Publish(nc, s->presenceSubject.c_str(), presence.data(),
                             static_cast<int>(presence.size()));
    }
    lock.lock();
    s->published += published;
  }
}

void RunLink(std::shared_ptr<TShared> self) {
  TShared* s = self.get();
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  natsSubscription* presenceSub = nullptr;
  std::string said;
  for (;;) {
    const std::string problem = Prepare(s, &opts);
    if (problem.empty()) break;
    natsOptions_Destroy(opts);
    opts = nullptr;
    std::unique_lock lock(s->mu);
    if (problem != said) s->PostLocked(TClusterEvent::Kind::Unusable, problem);
    said = problem;
    if (s->cv.wait_for(lock, std::chrono::milliseconds(TClusterClient::kFilesRetryMs),
                       [s] { return s->stop; })) {
      return;
    }
  }
  natsStatus st = Configure(opts, s);
  // A first attempt that does not retry: its failure says why, which the client's retries in
  // the background do not keep. A server that could not be reached is left to the client's
  // own retries; one that refused the link (its certificate, ours, our credentials, a server
  // in the clear) is tried again by this thread every kFilesRetryMs, said once.
  std::string refused;
  std::string refusedSaid;
  bool stopped = false;
  while (st == NATS_OK) {
    st = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    if (st == NATS_OK) st = natsConnection_Connect(&nc, opts);
    if (st == NATS_OK) break;
    refused = Refusal(st, *s);
    natsConnection_Destroy(nc);
    nc = nullptr;
    if (refused.empty()) {
      st = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, s);
      if (st == NATS_OK) st = natsConnection_Connect(&nc, opts);
      break;
    }
    std::unique_lock lock(s->mu);
    if (refused != refusedSaid) s->PostLocked(TClusterEvent::Kind::Refused, refused);
    refusedSaid = refused;
    if (s->cv.wait_for(lock, std::chrono::milliseconds(TClusterClient::kFilesRetryMs),
                       [s] { return s->stop; })) {
      stopped = true;
      break;
    }
    st = NATS_OK;
  }
  const bool connectedAtOnce = st == NATS_OK && !stopped;
  if (!stopped && (st == NATS_OK || st == NATS_NOT_YET_CONNECTED)) {
    st = natsConnection_Subscribe(&sub, nc, s->subject.c_str(), OnMessage, s);
  }
  if (!stopped && st == NATS_OK) st = natsSubscription_SetOnCompleteCB(sub, OnSubscriptionDone, s);
  if (!stopped && st == NATS_OK) {
    st = natsSubscription_SetPendingLimits(sub, kClientPendingMessages, kClientPendingBytes);
  }
  if (!stopped && st == NATS_OK) {
    st = natsConnection_Subscribe(&presenceSub, nc, s->presenceSubject.c_str(), OnPresence, s);
  }
  if (!stopped && st == NATS_OK) {
    st = natsSubscription_SetOnCompleteCB(presenceSub, OnSubscriptionDone, s);
  }
  if (!stopped && st == NATS_OK) {
    st = natsSubscription_SetPendingLimits(presenceSub, 256, 256 * 1024);
  }

  if (stopped) st = NATS_ERR;
  if (!stopped) {
    std::lock_guard lock(s->mu);
    if (st != NATS_OK) {
      s->PostLocked(TClusterEvent::Kind::Failed, ClientDetail(st, *s));
    } else if (connectedAtOnce) {
      s->confirm = true;
    } else {
      s->PostLocked(TClusterEvent::Kind::Unreachable);
    }
  }
  if (st == NATS_OK) {
    Serve(s, nc, sub);
  } else {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [s] { return s->stop; });
  }

  bool done = true;
  if (nc != nullptr) {
    natsConnection_Close(nc);
    std::unique_lock lock(s->mu);
    // Each subscription says when its last callback has returned.
    const int subscriptions = (sub != nullptr ? 1 : 0) + (presenceSub != nullptr ? 1 : 0);
    done = s->cv.wait_for(lock, kCloseWait, [s, subscriptions] {
      return s->closed && s->subscriptionsDone >= subscriptions;
    });
  }
  natsSubscription_Destroy(presenceSub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  // A callback the client has not made yet would find its state gone: keep it for good.
  if (!done) new std::shared_ptr<TShared>(std::move(self));
}
}  // namespace

TClusterClient::TClusterClient(TClusterSettings settings) : shared_(std::make_shared<TShared>()) {
  shared_->subject = ClusterSubject(settings.Channel);
  shared_->presenceSubject = ClusterPresenceSubject(settings.Channel);
  shared_->urls = SplitClusterUrls(settings.Urls);
  shared_->name = settings.Name;
  shared_->settings = std::move(settings);
  shared_->wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TClusterClient::~TClusterClient() {
  Stop();
}

int TClusterClient::WakeFd() const {
  return shared_->wake.Get();
}

bool TClusterClient::Start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread(RunLink, shared_);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TClusterClient::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    shared_->up = false;
  }
  shared_->cv.notify_all();
  thread_.join();
}

bool TClusterClient::Up() const {
  return shared_->up.load(std::memory_order_relaxed);
}

bool TClusterClient::Offer(std::string message) {
  bool wake = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->outbox.size() >= kOutboxMessages ||
        shared_->outboxBytes + message.size() > kOutboxBytes) {
      ++shared_->outboxDrops;
      return false;
    }
    wake = shared_->outbox.empty();
    shared_->outboxBytes += message.size();
    shared_->outbox.push_back(std::move(message));
  }
  if (wake) shared_->cv.notify_all();
  return true;
}

void TClusterClient::OfferPresence(std::string message) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->presence = std::move(message);
  }
  shared_->cv.notify_all();
}

TClusterClient::TTaken TClusterClient::Take(size_t most) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(shared_->wake.Get(), &count, sizeof count);
  TTaken taken;
  std::lock_guard lock(shared_->mu);
  while (!shared_->inbox.empty() && taken.events.size() < most) {
    TClusterEvent& event = shared_->inbox.front();
    if (event.kind == TClusterEvent::Kind::Message || event.kind == TClusterEvent::Kind::Presence) {
      --shared_->inboxMessages;
      shared_->inboxBytes -= event.data.size();
    }
    taken.events.push_back(std::move(event));
    shared_->inbox.pop_front();
  }
  shared_->wakePending = false;
  // What is left waits for the next turn, after the other events of this one.
  if (!shared_->inbox.empty()) shared_->WakeLocked();
  taken.inboxDrops = shared_->inboxDrops;
  return taken;
}

TClusterCloser::~TClusterCloser() {
  for (const auto& c : closing_) c->thread.join();
}

void TClusterCloser::Close(std::unique_ptr<TClusterClient> client) {
  if (!client) return;
  // The ones that are through go first, so that reloads in a row leave no threads behind.
  std::erase_if(closing_, [](const std::unique_ptr<TClosing>& c) {
    if (!c->done) return false;
    c->thread.join();
    return true;
  });
  auto closing = std::make_unique<TClosing>();
  TClosing* raw = closing.get();
  try {
    closing->thread = std::thread([raw, c = std::move(client)]() mutable {
      c.reset();
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return;  // the client went with the lambda: closed here, on the loop, as at a stop
  }
  closing_.push_back(std::move(closing));
}

TClusterClient::TDrops TClusterClient::Drops() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->inboxDrops, shared_->outboxDrops, shared_->published};
}
