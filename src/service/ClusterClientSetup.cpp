// The cluster client's set-up on the link's thread, and the client's callbacks on its own:
// options, TLS and credentials, and what each callback hands to the loop.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include "service/ClusterClientState.h"
#include "engine/ClusterWire.h"
#include "platform/CodePage.h"

namespace cluster_client {
namespace {

// Reconnect back-off: the first wait after every server failed, doubled up to the longest,
// plus up to a quarter at random so that relays do not all come back at the same instant.
constexpr int64_t kReconnectFirstMs = 250;
constexpr int64_t kReconnectLongestMs = 4000;
// A connect attempt to one server; a write that the server does not take.
constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kWriteDeadlineMs = 5000;
TShared* Of(void* closure) {
  return static_cast<TShared*>(closure);
}

TClusterConnection* ConnectionOf(void* closure) {
  return static_cast<TClusterConnection*>(closure);
}

// A header's value, or null when the message has none of that name.
const char* Header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  return natsMsgHeader_Get(msg, key, &value) == NATS_OK ? value : nullptr;
}

// What a message carries beside its payload: the whole stamp of a broadcast, the process alone
// of the others.
ClusterWire::TStamp StampOf(natsMsg* msg, TClusterEvent::Kind kind) {
  using namespace ClusterWire;
  const char* process = Header(msg, ProcessHeader);
  if (kind == TClusterEvent::Kind::Message) {
    return ParseStamp(process, Header(msg, SequenceHeader), Header(msg, SentHeader))
        .value_or(TStamp{});
  }
  return {process != nullptr ? ParseProcess(process).value_or(0) : 0, 0, 0};
}

// Takes a message into the inbox as an event of this kind, within the inbox's bounds. One
// longer than maxSize is copied as nothing at all: the loop counts it as malformed.
void Receive(natsMsg* msg, void* closure, size_t maxSize, TClusterEvent::Kind kind) {
  TShared* s = Of(closure);
  const int length = natsMsg_GetDataLength(msg);
  TClusterEvent event{kind, {}, StampOf(msg, kind)};
  if (length > 0 && static_cast<size_t>(length) <= maxSize) {
    try {
      event.data.assign(natsMsg_GetData(msg), static_cast<size_t>(length));
    } catch (const std::exception&) {
      natsMsg_Destroy(msg);
      return;
    }
  }
  natsMsg_Destroy(msg);
  std::lock_guard lock(s->mu);
  if (s->stop) return;
  if (s->inboxMessages >= TClusterClient::kInboxMessages ||
      s->inboxBytes + event.data.size() > TClusterClient::kInboxBytes) {
    ++s->inboxDrops;
    s->WakeLocked();
    return;
  }
  ++s->inboxMessages;
  s->inboxBytes += event.data.size();
  s->inbox.push_back(std::move(event));
  s->WakeLocked();
}

void OnDisconnected(natsConnection*, void* closure) {
  TClusterConnection* c = ConnectionOf(closure);
  TShared* s = c->shared;
  std::lock_guard lock(s->mu);
  if (!c->active) return;
  s->up = false;
  ++s->losses;
  s->confirm = false;
  s->lostAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (!s->stop) s->PostLocked(TClusterEvent::Kind::Down);
}

void OnClosed(natsConnection*, void* closure) {
  TClusterConnection* c = ConnectionOf(closure);
  TShared* s = c->shared;
  std::lock_guard lock(s->mu);
  if (c->active) s->up = false;
  c->closed = true;
  s->cv.notify_all();
}

void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  // Said once when the client starts dropping; the link's thread counts the rest.
  if (err == NATS_SLOW_CONSUMER) NoteClientDrops(ConnectionOf(closure)->shared, sub);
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

}  // namespace

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Receive(msg, closure, ClusterWire::MaxMessageSize, TClusterEvent::Kind::Message);
}

// A presence is small and comes every few seconds from each relay: it shares the inbox's
// bounds with the broadcasts.
void OnPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Receive(msg, closure, ClusterWire::MaxPresenceSize, TClusterEvent::Kind::Presence);
}

void OnDeparture(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Receive(msg, closure, ClusterWire::MaxDepartureSize, TClusterEvent::Kind::Departure);
}

void OnConnected(natsConnection*, void* closure) {
  TClusterConnection* c = ConnectionOf(closure);
  TShared* s = c->shared;
  std::lock_guard lock(s->mu);
  if (!c->active) return;
  s->confirm = true;
  s->cv.notify_all();
}

void OnSubscriptionDone(void* closure) {
  TShared* s = Of(closure);
  std::lock_guard lock(s->mu);
  ++s->subscriptionsDone;
  s->cv.notify_all();
}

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

std::string ClientDetail(natsStatus st, const TShared& s) {
  std::string reason = natsStatus_GetText(st);
  const char* detail = nats_GetLastError(nullptr);
  if (detail != nullptr && *detail != '\0') reason.append(": ").append(detail);
  if (reason.size() > 300) reason.resize(300);
  return HideCredentials(std::move(reason), s.urls);
}

TClusterConnection* NewConnectionLocked(TShared* s, bool active) {
  // Those of the connections gone for good give their room back.
  std::erase_if(s->connections, [](const TClusterConnection& c) { return c.closed && !c.active; });
  return &s->connections.emplace_back(TClusterConnection{s, active});
}

natsStatus Configure(natsOptions* opts, TShared* s, TClusterConnection* c) {
  std::vector<const char*> urls;
  for (const std::string& url : s->urls) urls.push_back(url.c_str());
  natsStatus st = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  // Nearest first, as listed: the client would otherwise shuffle them, and a relay could take
  // another region's server while its own is there.
  if (st == NATS_OK) st = natsOptions_SetNoRandomize(opts, true);
  if (st == NATS_OK) st = natsOptions_SetName(opts, ClientName(s->name).c_str());
  // A relay serves its own peers itself, without a round trip through the server.
  if (st == NATS_OK) st = natsOptions_SetNoEcho(opts, true);
  // Written at once by the link's thread rather than by the client's flusher: half a
  // millisecond less from relay to relay.
  if (st == NATS_OK) st = natsOptions_SetSendAsap(opts, true);
  if (st == NATS_OK) st = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  if (st == NATS_OK) st = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs);
  // A server that hangs keeps its connection open: only unanswered pings tell, within
  // (kMaxPingsOut + 1) heartbeats.
  if (st == NATS_OK) st = natsOptions_SetPingInterval(opts, s->HeartbeatMs());
  if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(opts, TClusterClient::kMaxPingsOut);
  if (st == NATS_OK) st = natsOptions_SetAllowReconnect(opts, true);
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
  if (st == NATS_OK) st = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  // What is published while the link is down waits in the link's own outbox, within the stale
  // bound, not in the client's buffer: the link's thread publishes nothing then.
  if (st == NATS_OK) st = natsOptions_SetReconnectBufSize(opts, 1);
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, c);
  if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(opts, OnDisconnected, c);
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(opts, OnConnected, c);
  if (st == NATS_OK) st = natsOptions_SetClosedCB(opts, OnClosed, c);
  if (st == NATS_OK) st = natsOptions_SetErrorHandler(opts, OnError, c);
  return st;
}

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

std::string SecurityProblem(const TClusterSettings& settings, const TClusterFiles& files) {
  TShared s;
  s.settings = settings;
  s.urls = SplitClusterUrls(settings.Urls);
  s.files = files;
  natsOptions* opts = nullptr;
  std::string problem = SecureOptions(&s, &opts);
  natsOptions_Destroy(opts);
  return problem;
}

std::string SecureOptions(TShared* s, natsOptions** opts) {
  if (const natsStatus st = natsOptions_Create(opts); st != NATS_OK) {
    return Gbk("NATS 客户端: ") + ClientDetail(st, *s);
  }
  return ConfigureSecurity(*opts, s);
}

std::string Prepare(TShared* s, natsOptions** opts) {
  TClusterFilesLoad load = LoadClusterFiles(s->settings);
  if (!load.Problem.empty()) return load.Problem;
  s->files = std::move(load.Files);
  if (std::string problem = SecureOptions(s, opts); !problem.empty()) return problem;
  std::lock_guard lock(s->mu);
  for (std::string& w : load.Warnings) s->PostLocked(TClusterEvent::Kind::Warning, std::move(w));
  return "";
}

}  // namespace cluster_client
