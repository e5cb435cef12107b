// The cluster link's own thread: it sets the client up, subscribes, publishes what the loop
// queues and closes the client; and the loop's side of the hand-over (ClusterClient.h).
#include "service/ClusterClient.h"

#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "service/ClusterClientState.h"
#include "common/ClusterSettings.h"
#include "engine/ClusterWire.h"
#include "platform/UniqueFd.h"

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
// How long a stop waits for the server to have this relay's departure.
constexpr int64_t kLeaveTimeoutMs = 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drops what waited in the outbox past the stale bound: the others would not deliver it.
void ExpireLocked(TShared* s, int64_t now) {
  bool any = false;
  while (!s->outbox.empty() && now - s->outbox.front().sentMs > s->StaleMs()) {
    s->outboxBytes -= s->outbox.front().message.size();
    s->outbox.pop_front();
    ++s->expired;
    any = true;
  }
  if (any) s->WakeLocked();
}

// Keeps what was just published for a failover, and forgets what no loss could make worth
// sending again: older than a hung server can go unnoticed, or past the bounds.
void KeepRecentLocked(TShared* s, std::vector<TOutgoing>& sent, int64_t now) {
  for (TOutgoing& m : sent) {
    s->recentBytes += m.message.size();
    s->recent.push_back(std::move(m));
  }
  while (!s->recent.empty() && (now - s->recent.front().sentMs > s->UnnoticedMs() ||
                                s->recent.size() > TClusterClient::kRecentMessages ||
                                s->recentBytes > TClusterClient::kRecentBytes)) {
    s->recentBytes -= s->recent.front().message.size();
    s->recent.pop_front();
  }
}

// What a server may have swallowed before the loss was noticed, and is not stale yet.
std::vector<TOutgoing> SwallowedLocked(const TShared* s, int64_t now) {
  std::vector<TOutgoing> again;
  for (const TOutgoing& m : s->recent) {
    if (m.sentMs >= s->lostAtMs - s->UnnoticedMs() && now - m.sentMs <= s->StaleMs()) {
      again.push_back(m);
    }
  }
  return again;
}

// One message with its stamp in the headers, the payload as given.
natsStatus PublishStamped(natsConnection* nc, const std::string& subject,
                          const std::string& payload, const std::string& process,
                          const TOutgoing* stamp) {
  natsMsg* msg = nullptr;
  natsStatus st = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(),
                                 static_cast<int>(payload.size()));
  if (st == NATS_OK) st = natsMsgHeader_Set(msg, ClusterWire::ProcessHeader, process.c_str());
  if (st == NATS_OK && stamp != nullptr) {
    st = natsMsgHeader_Set(msg, ClusterWire::SequenceHeader,
                           std::to_string(stamp->sequence).c_str());
    if (st == NATS_OK) {
      st = natsMsgHeader_Set(msg, ClusterWire::SentHeader, std::to_string(stamp->sentMs).c_str());
    }
  }
  if (st == NATS_OK) st = natsConnection_PublishMsg(nc, msg);
  natsMsg_Destroy(msg);
  return st;
}

bool Connected(natsConnection* nc) {
  return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

// Publishes what is due: after a loss what the lost server may have swallowed, then the
// outbox and the presence. While the link is down the outbox waits, within the stale bound.
void PublishDue(TShared* s, natsConnection* nc, std::unique_lock<std::mutex>& lock) {
  const int64_t now = NowMs();
  std::vector<TOutgoing> again;
  if (s->republish) again = SwallowedLocked(s, now);
  s->republish = false;
  std::deque<TOutgoing> batch;
  batch.swap(s->outbox);
  s->outboxBytes = 0;
  std::string presence;
  presence.swap(s->presence);
  lock.unlock();

  uint64_t republished = 0;
  for (const TOutgoing& m : again) {
    if (!s->up || !Connected(nc)) break;
    if (PublishStamped(nc, s->subject, m.message, s->process, &m) == NATS_OK) ++republished;
  }
  std::vector<TOutgoing> sent;
  uint64_t dropped = 0;
  while (!batch.empty()) {
    // Down: the rest waits for the return, within the stale bound.
    if (!s->up || !Connected(nc)) break;
    TOutgoing& m = batch.front();
    if (PublishStamped(nc, s->subject, m.message, s->process, &m) == NATS_OK) {
      sent.push_back(std::move(m));
    } else if (Connected(nc)) {
      ++dropped;  // refused by the client itself: trying again would not help
    } else {
      break;
    }
    batch.pop_front();
  }
  if (!presence.empty() && s->up && Connected(nc)) {
    PublishStamped(nc, s->presenceSubject, presence, s->process, nullptr);
  }

  lock.lock();
  s->published += sent.size();
  s->republished += republished;
  s->outboxDrops += dropped;
  KeepRecentLocked(s, sent, NowMs());
  // What could not go out goes back in front of what came meanwhile, in order.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    s->outboxBytes += it->message.size();
    s->outbox.push_front(std::move(*it));
  }
}

// Confirms a (re)connection by a round trip; the link is up once the server has answered.
void Confirm(TShared* s, TInUse& link, uint64_t& lossesSeenUp, std::thread& home,
             std::unique_lock<std::mutex>& lock) {
  s->confirm = false;
  const uint64_t losses = s->losses;
  lock.unlock();
  // The server has our subscription once it answers: only then does the link count as up,
  // so that the log line means the channel's broadcasts will come.
  const natsStatus st = natsConnection_FlushTimeout(link.nc, kConfirmTimeoutMs);
  char url[256] = "";
  natsConnection_GetConnectedUrl(link.nc, url, sizeof url);
  lock.lock();
  if (s->stop || losses != s->losses) return;  // lost again meanwhile; the next one confirms
  if (st != NATS_OK) {
    // Connected but not answering yet: try again shortly, unless it is lost meanwhile (its
    // return confirms itself).
    s->cv.wait_for(lock, 500ms, [s] { return s->stop; });
    if (losses == s->losses) s->confirm = true;
    return;
  }
  s->up = true;
  if (losses != lossesSeenUp) s->republish = true;
  lossesSeenUp = losses;
  s->PostLocked(TClusterEvent::Kind::Up, ConnectedUrlForLog(url, s->urls));
  // Away from the first server of the list: back to it once it answers again.
  s->onFirstServer = SameClusterServer(url, s->urls.front());
  if (!s->onFirstServer && !home.joinable()) {
    s->homeDone = false;
    try {
      home = std::thread(GoHome, s);
    } catch (const std::system_error&) {
      // No thread for it: the link stays where it is, which works.
    }
  }
}

// Publishes what the loop queued, confirms each (re)connection and takes the connection to
// the first server when it comes, until told to stop.
void Serve(TShared* s, TInUse& link) {
  std::unique_lock lock(s->mu);
  uint64_t lossesSeenUp = s->losses;
  std::thread home;
  for (;;) {
    const bool woken = s->cv.wait_for(lock, kDropsPoll, [s] {
      return s->stop || s->confirm || s->home != nullptr || s->homeDone ||
             (s->up && (!s->outbox.empty() || !s->presence.empty() || s->republish));
    });
    ExpireLocked(s, NowMs());
    if (s->stop) break;
    if (s->home != nullptr) TakeHome(s, link, lock);
    if (s->homeDone) {
      s->homeDone = false;
      lock.unlock();
      home.join();
      lock.lock();
      continue;
    }
    if (!woken) {
      lock.unlock();
      NoteClientDrops(s, link.subs.front());
      lock.lock();
      continue;
    }
    if (s->confirm) {
      Confirm(s, link, lossesSeenUp, home, lock);
      continue;
    }
    PublishDue(s, link.nc, lock);
  }
  // The way home stops with the link: each of its waits is bounded. A connection it handed
  // over that was not taken goes with it.
  lock.unlock();
  if (home.joinable()) home.join();
  lock.lock();
  TInUse untaken{s->home, s->homeConnection, std::move(s->homeSubscriptions)};
  s->home = nullptr;
  s->homeConnection = nullptr;
  lock.unlock();
  CloseConnection(untaken);
}

// Tells the channel this relay leaves, and waits for the server to have it, bounded.
void Leave(TShared* s, natsConnection* nc) {
  const std::string message = ClusterWire::EncodeDeparture(s->name);
  if (PublishStamped(nc, s->departureSubject, message, s->process, nullptr) == NATS_OK) {
    natsConnection_FlushTimeout(nc, kLeaveTimeoutMs);
  }
}

void RunLink(std::shared_ptr<TShared> self) {
  TShared* s = self.get();
  natsOptions* opts = nullptr;
  TInUse link;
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
  {
    std::lock_guard lock(s->mu);
    link.closure = NewConnectionLocked(s, true);
  }
  natsStatus st = Configure(opts, s, link.closure);
  // A first attempt that does not retry: its failure says why, which the client's retries in
  // the background do not keep. A server that could not be reached is left to the client's
  // own retries; one that refused the link (its certificate, ours, our credentials, a server
  // in the clear) is tried again by this thread every kFilesRetryMs, said once.
  std::string refused;
  std::string refusedSaid;
  bool stopped = false;
  while (st == NATS_OK) {
    st = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    if (st == NATS_OK) st = natsConnection_Connect(&link.nc, opts);
    if (st == NATS_OK) break;
    refused = Refusal(st, *s);
    natsConnection_Destroy(link.nc);
    link.nc = nullptr;
    if (refused.empty()) {
      st = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, link.closure);
      if (st == NATS_OK) st = natsConnection_Connect(&link.nc, opts);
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
  if (!stopped && st == NATS_NOT_YET_CONNECTED) st = NATS_OK;
  if (!stopped && st == NATS_OK) st = SubscribeChannel(s, link.nc, link.subs);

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
    Serve(s, link);
    bool leave;
    {
      std::lock_guard lock(s->mu);
      leave = s->leave;
    }
    if (leave && Connected(link.nc)) Leave(s, link.nc);
  } else {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [s] { return s->stop; });
  }

  bool done = true;
  if (link.nc != nullptr) {
    natsConnection_Close(link.nc);
    std::unique_lock lock(s->mu);
    // Each subscription says when its last callback has returned, every connection when its
    // own has.
    done = s->cv.wait_for(lock, kCloseWait, [s, &link] {
      return link.closure->closed && s->subscriptionsDone >= s->subscriptionsMade;
    });
  }
  CloseConnection(link);
  natsOptions_Destroy(opts);
  // A callback the client has not made yet would find its state gone: keep it for good.
  if (!done) new std::shared_ptr<TShared>(std::move(self));
}
}  // namespace

namespace cluster_client {

natsStatus SubscribeChannel(TShared* s, natsConnection* nc, std::vector<natsSubscription*>& subs) {
  // The broadcasts, with room for a burst; the presences and departures, a few at a time.
  const struct {
    const std::string& subject;
    natsMsgHandler handler;
    int pendingMessages;
    int pendingBytes;
  } subjects[] = {
      {s->subject, OnMessage, kClientPendingMessages, kClientPendingBytes},
      {s->presenceSubject, OnPresence, 256, 256 * 1024},
      {s->departureSubject, OnDeparture, 256, 256 * 1024},
  };
  natsStatus st = NATS_OK;
  for (const auto& one : subjects) {
    natsSubscription* sub = nullptr;
    st = natsConnection_Subscribe(&sub, nc, one.subject.c_str(), one.handler, s);
    if (sub == nullptr) break;
    subs.push_back(sub);
    {
      std::lock_guard lock(s->mu);
      ++s->subscriptionsMade;
    }
    if (st == NATS_OK) st = natsSubscription_SetOnCompleteCB(sub, OnSubscriptionDone, s);
    if (st == NATS_OK) {
      st = natsSubscription_SetPendingLimits(sub, one.pendingMessages, one.pendingBytes);
    }
    if (st != NATS_OK) break;
  }
  return st;
}

void CloseConnection(TInUse& link) {
  if (link.nc != nullptr) natsConnection_Close(link.nc);
  for (natsSubscription* sub : link.subs) natsSubscription_Destroy(sub);
  natsConnection_Destroy(link.nc);
  link = {};
}

}  // namespace cluster_client

TClusterClient::TClusterClient(TClusterSettings settings, uint64_t process)
    : shared_(std::make_shared<TShared>()) {
  shared_->subject = ClusterSubject(settings.Channel);
  shared_->presenceSubject = ClusterPresenceSubject(settings.Channel);
  shared_->departureSubject = ClusterDepartureSubject(settings.Channel);
  shared_->process = ClusterWire::FormatProcess(process);
  shared_->urls = SplitClusterUrls(settings.Urls);
  shared_->name = settings.Name;
  shared_->settings = std::move(settings);
  shared_->wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TClusterClient::~TClusterClient() {
  Stop();
}

std::string TClusterClient::FilesProblem(const TClusterSettings& settings,
                                         const TClusterFiles& files) {
  return SecurityProblem(settings, files);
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

void TClusterClient::LeaveOnStop(bool leave) {
  std::lock_guard lock(shared_->mu);
  shared_->leave = leave;
}

void TClusterClient::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    // Only a link that is up has a channel to tell.
    shared_->leave = shared_->leave && shared_->up;
    shared_->up = false;
  }
  shared_->cv.notify_all();
  thread_.join();
}

bool TClusterClient::Up() const {
  return shared_->up.load(std::memory_order_relaxed);
}

bool TClusterClient::Offer(TOutgoing message) {
  bool wake = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->outbox.size() >= kOutboxMessages ||
        shared_->outboxBytes + message.message.size() > kOutboxBytes) {
      ++shared_->outboxDrops;
      return false;
    }
    wake = shared_->outbox.empty() && shared_->up;
    shared_->outboxBytes += message.message.size();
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
    if (event.kind == TClusterEvent::Kind::Message || event.kind == TClusterEvent::Kind::Presence ||
        event.kind == TClusterEvent::Kind::Departure) {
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
  taken.expired = shared_->expired;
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
  return {shared_->inboxDrops, shared_->outboxDrops, shared_->published, shared_->expired,
          shared_->republished};
}
