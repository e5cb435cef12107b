#include "ClusterClient.h"

#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "ClusterFiles.h"
#include "ClusterSettings.h"
#include "ClusterWire.h"
#include "CodePage.h"
#include "UniqueFd.h"

namespace {

using namespace std::chrono_literals;

// What the client itself may hold for the subscription before our callback takes it: the
// callback only copies, so this fills only when the inbox is full too.
constexpr int kClientPendingMessages = 4096;
constexpr int kClientPendingBytes = 8 * 1024 * 1024;
// Reconnect back-off: the first wait after every server failed, doubled up to the longest,
// plus up to a quarter at random so that relays do not all come back at the same instant.
constexpr int64_t kReconnectFirstMs = 250;
constexpr int64_t kReconnectLongestMs = 4000;
// A connect attempt to one server; a write that the server does not take.
constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kWriteDeadlineMs = 5000;
// A silent server is given up after this many unanswered pings this far apart.
constexpr int64_t kPingIntervalMs = 10000;
constexpr int kMaxPingsOut = 3;
// The round trip that confirms the subscription after a (re)connection.
constexpr int64_t kConfirmTimeoutMs = 2000;
// How often the link's thread looks for messages the client dropped.
constexpr auto kDropsPoll = 500ms;
// How long a close waits for the client's last callbacks.
constexpr auto kCloseWait = 3s;

}  // namespace

// What the loop, the link's thread and the client's callbacks share. The callbacks get a raw
// pointer to it; the link's thread keeps it alive until the client has made its last call.
struct TClusterClient::TShared {
  TClusterSettings settings;
  // What the files held when the link was set up: the client asks for the credentials at
  // each (re)connection, from threads of its own, and only reads them.
  TClusterFiles files;
  std::string subject;
  std::string presenceSubject;
  std::vector<std::string> urls;
  std::string name;
  TUniqueFd wake;  // eventfd: the inbox has something for the loop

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
  std::deque<std::string> outbox;
  size_t outboxBytes = 0;
  uint64_t outboxDrops = 0;
  uint64_t published = 0;
  std::string presence;  // waiting to be published; empty: none

  bool stop = false;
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
};

namespace {

using TShared = TClusterClient::TShared;

TShared* Of(void* closure) {
  return static_cast<TShared*>(closure);
}

// Takes a message into the inbox as an event of this kind, within the inbox's bounds. One
// longer than maxSize is copied as nothing at all: the loop counts it as malformed.
void Receive(natsMsg* msg, void* closure, size_t maxSize, TClusterEvent::Kind kind) {
  TShared* s = Of(closure);
  const int length = natsMsg_GetDataLength(msg);
  std::string data;
  if (length > 0 && static_cast<size_t>(length) <= maxSize) {
    try {
      data.assign(natsMsg_GetData(msg), static_cast<size_t>(length));
    } catch (const std::exception&) {
      natsMsg_Destroy(msg);
      return;
    }
  }
  natsMsg_Destroy(msg);
  std::lock_guard lock(s->mu);
  if (s->stop) return;
  if (s->inboxMessages >= TClusterClient::kInboxMessages ||
      s->inboxBytes + data.size() > TClusterClient::kInboxBytes) {
    ++s->inboxDrops;
    s->WakeLocked();
    return;
  }
  ++s->inboxMessages;
  s->inboxBytes += data.size();
  s->PostLocked(kind, std::move(data));
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Receive(msg, closure, ClusterWire::MaxMessageSize, TClusterEvent::Kind::Message);
}

// A presence is small and comes every few seconds from each relay: it shares the inbox's
// bounds with the broadcasts.
void OnPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Receive(msg, closure, ClusterWire::MaxPresenceSize, TClusterEvent::Kind::Presence);
}

void OnConnected(natsConnection*, void* closure) {
  TShared* s = Of(closure);
  std::lock_guard lock(s->mu);
  s->confirm = true;
  s->cv.notify_all();
}

void OnDisconnected(natsConnection*, void* closure) {
  TShared* s = Of(closure);
  std::lock_guard lock(s->mu);
  s->up = false;
  ++s->losses;
  s->confirm = false;
  if (!s->stop) s->PostLocked(TClusterEvent::Kind::Down);
}

void OnClosed(natsConnection*, void* closure) {
  TShared* s = Of(closure);
  std::lock_guard lock(s->mu);
  s->up = false;
  s->closed = true;
  s->cv.notify_all();
}

void OnSubscriptionDone(void* closure) {
  TShared* s = Of(closure);
  std::lock_guard lock(s->mu);
  ++s->subscriptionsDone;
  s->cv.notify_all();
}

// What the client dropped for the subscription counts as dropped by the inbox.
void NoteClientDrops(TShared* s, natsSubscription* sub) {
  int64_t dropped = 0;
  if (sub == nullptr || natsSubscription_GetDropped(sub, &dropped) != NATS_OK) return;
  std::lock_guard lock(s->mu);
  if (dropped > s->clientDropsSeen) {
    s->inboxDrops += static_cast<uint64_t>(dropped - s->clientDropsSeen);
    s->clientDropsSeen = dropped;
    s->WakeLocked();
  }
}

void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  // Said once when the client starts dropping; the link's thread counts the rest.
  if (err == NATS_SLOW_CONSUMER) NoteClientDrops(Of(closure), sub);
}

int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int doublings = std::clamp(attempts - 1, 0, 8);
  const int64_t wait = std::min(kReconnectLongestMs, kReconnectFirstMs << doublings);
  return wait + static_cast<int64_t>(random() % static_cast<uint64_t>(wait / 4 + 1));
}

// The name the NATS server's monitoring shows: printable ASCII only, for it goes into the
// client's JSON greeting as it is, and a GBK name would not be valid there.
std::string ClientName(const std::string& name) {
  std::string out = "zorvan-relay ";
  for (const char c : name) {
    const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    out += plain ? c : '_';
  }
  return out;
}

// The user JWT and the nonce's signature, at each (re)connection, from the credentials read.
natsStatus UserJwt(char** jwt, char** customError, void* closure) {
  const TShared* s = Of(closure);
  *jwt = ::strdup(s->files.Credentials.Jwt.c_str());
  if (*jwt == nullptr) *customError = ::strdup("out of memory");
  return *jwt != nullptr ? NATS_OK : NATS_NO_MEMORY;
}

natsStatus SignNonce(char** customError, unsigned char** signature, int* length, const char* nonce,
                     void* closure) {
  const TShared* s = Of(closure);
  const natsStatus st = nats_Sign(s->files.Credentials.Seed.c_str(), nonce, signature, length);
  if (st != NATS_OK) *customError = ::strdup("cannot sign with the NKey seed");
  return st;
}

// The client's own word on what went wrong, bounded, with no credentials in it.
std::string ClientDetail(natsStatus st, const TShared& s) {
  std::string reason = natsStatus_GetText(st);
  const char* detail = nats_GetLastError(nullptr);
  if (detail != nullptr && *detail != '\0') reason.append(": ").append(detail);
  if (reason.size() > 300) reason.resize(300);
  return HideCredentials(std::move(reason), s.urls);
}

// TLS and credentials from what was read; "" when the client took them, otherwise why not,
// naming the setting (GBK).
std::string ConfigureSecurity(natsOptions* opts, TShared* s) {
  const TClusterSettings& set = s->settings;
  const TClusterFiles& f = s->files;
  const auto failed = [s](TClusterKey key, natsStatus st) {
    return ClusterKeyName(key) + Gbk(" 无法使用: ") + ClientDetail(st, *s);
  };
  if (set.Tls()) {
    // The client of Debian 12 does not act on the scheme itself: without this it would talk
    // in the clear to a tls:// URL.
    if (const natsStatus st = natsOptions_SetSecure(opts, true); st != NATS_OK) {
      return Gbk("TLS 无法启用: ") + ClientDetail(st, *s);
    }
    if (!f.Ca.empty()) {
      if (const natsStatus st = natsOptions_SetCATrustedCertificates(opts, f.Ca.c_str());
          st != NATS_OK) {
        return failed(TClusterKey::kCa, st);
      }
    }
    // Without a name the client checks the chain only: any certificate of the CA would do.
    if (const natsStatus st = natsOptions_SetExpectedHostname(opts, set.VerifiedHost().c_str());
        st != NATS_OK) {
      return failed(TClusterKey::kTlsHost, st);
    }
    if (!f.Cert.empty()) {
      if (const natsStatus st =
              natsOptions_SetCertificatesChain(opts, f.Cert.c_str(), f.Key.c_str());
          st != NATS_OK) {
        return failed(TClusterKey::kKey, st);
      }
    }
  }
  natsStatus st = NATS_OK;
  switch (f.Credentials.Kind) {
    case TClusterCredentials::TKind::kNone:
      break;
    case TClusterCredentials::TKind::kUserPassword:
      st =
          natsOptions_SetUserInfo(opts, f.Credentials.User.c_str(), f.Credentials.Password.c_str());
      break;
    case TClusterCredentials::TKind::kToken:
      st = natsOptions_SetToken(opts, f.Credentials.Token.c_str());
      break;
    case TClusterCredentials::TKind::kJwt:
      st = natsOptions_SetUserCredentialsCallbacks(opts, UserJwt, s, SignNonce, s);
      break;
  }
  // The client's message could quote what it was given: only its status is said.
  if (st != NATS_OK)
    return ClusterKeyName(TClusterKey::kCreds) + Gbk(" 无法使用: ") + natsStatus_GetText(st);
  return "";
}

natsStatus Configure(natsOptions* opts, TShared* s) {
  std::vector<const char*> urls;
  for (const std::string& url : s->urls) urls.push_back(url.c_str());
  natsStatus st = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (st == NATS_OK) st = natsOptions_SetName(opts, ClientName(s->name).c_str());
  // A relay serves its own peers itself, without a round trip through the server.
  if (st == NATS_OK) st = natsOptions_SetNoEcho(opts, true);
  // Written at once by the link's thread rather than by the client's flusher: half a
  // millisecond less from relay to relay.
  if (st == NATS_OK) st = natsOptions_SetSendAsap(opts, true);
  if (st == NATS_OK) st = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  if (st == NATS_OK) st = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs);
  if (st == NATS_OK) st = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(opts, kMaxPingsOut);
  if (st == NATS_OK) st = natsOptions_SetAllowReconnect(opts, true);
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
  if (st == NATS_OK) st = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  // Notices are live: what is published while the link is down is not kept for later. The
  // client still takes a first message into this buffer, so nothing is published then.
  if (st == NATS_OK) st = natsOptions_SetReconnectBufSize(opts, 1);
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, s);
  if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(opts, OnDisconnected, s);
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(opts, OnConnected, s);
  if (st == NATS_OK) st = natsOptions_SetClosedCB(opts, OnClosed, s);
  if (st == NATS_OK) st = natsOptions_SetErrorHandler(opts, OnError, s);
  return st;
}

// Why a first attempt failed, when a server turned the link down (a certificate that does not
// verify, a server in the clear, credentials refused); "" when none could be reached.
std::string Refusal(natsStatus st, const TShared& s) {
  const char* detail = nats_GetLastError(nullptr);
  const std::string_view text = detail != nullptr ? detail : "";
  const bool refused = st == NATS_SSL_ERROR || st == NATS_SECURE_CONNECTION_REQUIRED ||
                       st == NATS_CONNECTION_AUTH_FAILED || st == NATS_NOT_PERMITTED ||
                       // A server closing the link after the TLS handshake: under TLS 1.3 the
                       // client learns of a certificate it lacked only then.
                       st == NATS_PROTOCOL_ERROR || text.find("SSL") != std::string_view::npos ||
                       text.find("ertificate") != std::string_view::npos ||
                       text.find("uthorization") != std::string_view::npos ||
                       text.find("ecure") != std::string_view::npos;
  return refused ? ClientDetail(st, s) : std::string();
}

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

// Reads the files and sets the options up; "" when done, otherwise why not (GBK). Never a
// link with less than the settings ask for: no TLS, or no credentials, is no link.
std::string Prepare(TShared* s, natsOptions** opts) {
  TClusterFilesLoad load = LoadClusterFiles(s->settings);
  if (!load.Problem.empty()) return load.Problem;
  s->files = std::move(load.Files);
  if (const natsStatus st = natsOptions_Create(opts); st != NATS_OK) {
    return Gbk("NATS 客户端: ") + ClientDetail(st, *s);
  }
  if (std::string problem = ConfigureSecurity(*opts, s); !problem.empty()) return problem;
  std::lock_guard lock(s->mu);
  for (std::string& w : load.Warnings) s->PostLocked(TClusterEvent::Kind::Warning, std::move(w));
  return "";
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
