#include "status/StatusHttp.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/CodePage.h"
#include "common/LogQueue.h"
#include "platform/ProcessFigures.h"
#include "platform/ServerSocketOps.h"

using namespace std::chrono_literals;

// One connection taken, from its accept until the HTTP library says it has closed it; and the
// moment it must have moved on by.
struct TStatusHttp::TConnection {
  int fd = -1;
  uint32_t address = 0;  // the client's, network order
  uint32_t local = 0;    // the address it reached, host order
  Clock::time_point acceptedAt;
  Clock::time_point deadline;
  MHD_Connection* handle = nullptr;  // once the library has started it
  bool cut = false;
};

// The answers made of one snapshot, each built when first asked for.
struct TStatusHttp::TRendered {
  std::shared_ptr<const TStatusSnapshot> from;
  MHD_Response* metrics = nullptr;
  MHD_Response* status = nullptr;
  MHD_Response* page = nullptr;

  ~TRendered() {
    // The library frees each when the last connection sending it is done.
    for (MHD_Response* r : {metrics, status, page}) {
      if (r) MHD_destroy_response(r);
    }
  }
};

namespace {

constexpr int kAcceptsPerWake = 16;
// After the process ran out of descriptors and none could be freed to turn a client away.
constexpr auto kAcceptPause = 100ms;
// While connections are open, how often their deadlines are looked at.
constexpr int kSweepMs = 1000;

void FreeText(void* text) {
  delete static_cast<std::string*>(text);
}

// What every answer but the page's may run and load: nothing.
const char* const kNothingPolicy = "default-src 'none'; style-src 'unsafe-inline'";

// A response that owns its text and carries the headers every answer has.
MHD_Response* Response(std::string body, const char* type, const char* policy = kNothingPolicy) {
  auto* text = new std::string(std::move(body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      text->size(), text->data(), &FreeText, text);
  if (!r) {
    delete text;
    return nullptr;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Security-Policy", policy);
  return r;
}

}  // namespace

struct TStatusHttp::TCallbacks {
  static MHD_Result Request(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char*, size_t*, void**) {
    auto* self = static_cast<TStatusHttp*>(cls);
    self->HeadCame(connection);
    unsigned status = 0;
    const TAnswer answer = self->Handle(connection, url, method, status);
    if (!answer.response) return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, status, answer.response);
    // The library holds it for as long as it sends it.
    if (answer.own) MHD_destroy_response(answer.response);
    return queued;
  }

  static void Connection(void* cls, MHD_Connection* connection, void** context,
                         MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<TStatusHttp*>(cls);
    std::lock_guard lock(self->connectionsMutex_);
    auto& all = self->connections_;
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      for (auto& c : all) {
        if (info && c->fd == info->connect_fd && !c->handle) {
          c->handle = connection;
          *context = c.get();
          break;
        }
      }
    } else if (*context) {
      // Told before the library closes the descriptor: it is never cut once reused.
      std::erase_if(all, [&](const auto& c) { return c.get() == *context; });
      *context = nullptr;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    // The next request on the same connection has its own head time.
    static_cast<TStatusHttp*>(cls)->SetDeadline(connection, kHeadTime);
  }
};

TStatusHttp::TStatusHttp(TLogQueue& log, std::function<void()> ask, size_t recentLines)
    : log_(log), ask_(std::move(ask)), recentLines_(recentLines) {}

TStatusHttp::~TStatusHttp() {
  if (acceptor_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    acceptor_.join();
  }
  if (daemon_) MHD_stop_daemon(daemon_);
  rendered_.reset();
  for (MHD_Response* r : {forbidden_, notFound_, notAllowed_, tooLarge_, unavailable_}) {
    if (r) MHD_destroy_response(r);
  }
  if (spare_ >= 0) sockops::Close(spare_);
}

bool TStatusHttp::Listen(const TStatusAccess& access, uint16_t port, std::string& why) {
  const std::string where =
      "cannot listen on " + access.Address + ":" + std::to_string(port) + ": ";
  const auto failed = [&](const char* step, int error) {
    why = where + step + ": " + sockops::ErrorText(error) + " (" + std::to_string(error) + ")";
    return false;
  };
  const std::optional<uint32_t> address = ParseDottedIpv4(access.Address);
  if (!address) {
    why = where + "not an IPv4 address";
    return false;
  }
  access_ = std::make_shared<const TStatusAccess>(access);
  sockops::Result r = sockops::OpenTcpSocket();
  if (!r.Ok()) return failed("socket", r.error);
  listen_ = TUniqueFd(static_cast<int>(r.value));
  sockops::SetReuseAddress(listen_.Get());
  if (r = sockops::Bind(listen_.Get(), htonl(*address), port); !r.Ok()) {
    return failed("bind", r.error);
  }
  if (r = sockops::Listen(listen_.Get()); !r.Ok()) return failed("listen", r.error);
  if (r = sockops::LocalPort(listen_.Get()); !r.Ok()) return failed("getsockname", r.error);
  port_ = static_cast<uint16_t>(r.value);
  wake_ = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.Get() < 0) return failed("eventfd", errno);
  if (r = sockops::OpenSpare(); r.Ok()) spare_ = static_cast<int>(r.value);

  const char* const text = "text/plain; charset=utf-8";
  forbidden_ = Response("Forbidden\n", text);
  notFound_ = Response("Not Found\n", text);
  notAllowed_ = Response("Method Not Allowed\n", text);
  if (notAllowed_) MHD_add_response_header(notAllowed_, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  tooLarge_ = Response("A request has no body here\n", text);
  unavailable_ = Response("Not ready yet\n", text);
  if (unavailable_) MHD_add_response_header(unavailable_, MHD_HTTP_HEADER_RETRY_AFTER, "2");

  // The library accepts nothing itself: it would spin when the process has no descriptor
  // left and it holds no connection, so the accepting is ours (Accepting).
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
      nullptr, nullptr, &TCallbacks::Request, this, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(2 * kMaxConnections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(kIdleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(kRequestMemory), MHD_OPTION_NOTIFY_CONNECTION, &TCallbacks::Connection,
      this, MHD_OPTION_NOTIFY_COMPLETED, &TCallbacks::Completed, this, MHD_OPTION_END);
  if (!daemon_) {
    why = where + "the HTTP server did not start";
    return false;
  }
  acceptor_ = std::thread(&TStatusHttp::Accepting, this);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Accepting, and the deadlines

void TStatusHttp::Accepting() {
  Clock::time_point pauseUntil;
  bool open = false;
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const bool paused = now < pauseUntil;
    // Asleep for good while nothing is open: an idle status page costs nothing.
    int timeout = open ? kSweepMs : -1;
    if (paused) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pauseUntil - now).count();
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    pollfd watched[2] = {{wake_.Get(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
    const int ready = ::poll(watched, paused ? 1 : 2, timeout);
    if (stopping_) return;
    bool handed = false;
    if (ready > 0 && !paused && (watched[1].revents & POLLIN)) handed = AcceptSome(pauseUntil);
    open = CutOverdue(Clock::now()) || handed;
  }
}

bool TStatusHttp::AcceptSome(Clock::time_point& pauseUntil) {
  bool handed = false;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockops::Endpoint peer;
    const sockops::Result r = sockops::Accept(listen_.Get(), peer);
    if (r.Ok()) {
      handed |= HandOn(static_cast<int>(r.value), peer);
    } else if (sockops::OutOfDescriptors(r.error)) {
      // Left pending, the client would keep the listener ready and this thread spinning.
      if (!TurnAwayOne()) {
        pauseUntil = Clock::now() + kAcceptPause;
        break;
      }
    } else if (!sockops::AcceptCanGoOn(r.error)) {
      if (!sockops::WouldBlock(r.error)) pauseUntil = Clock::now() + kAcceptPause;
      break;
    }
  }
  return handed;
}

// The bounds are counted here, at the accept, and not left to the library: it counts a
// connection only once its own thread has taken it up, so a burst would hold a descriptor for
// each client before any was refused.
bool TStatusHttp::HandOn(int fd, const sockops::Endpoint& peer) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer.port);
  sockops::ParseIPv4(peer.address, address.sin_addr.s_addr);
  // Not a byte is read from a client that may not be served, nor a place taken.
  if (!StatusClientAllowed(*Access(), ntohl(address.sin_addr.s_addr))) {
    sockops::Close(fd);
    return false;
  }
  const sockops::Result local = sockops::LocalAddress(fd);
  if (!local.Ok()) {
    sockops::Close(fd);
    return false;
  }
  {
    std::lock_guard lock(connectionsMutex_);
    // A descriptor handed out again proves that whatever held it before is gone.
    std::erase_if(connections_, [fd](const auto& c) { return c->fd == fd; });
    const auto sameAddress =
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const auto& c) { return c->address == address.sin_addr.s_addr; });
    const bool reserved = InReserve(fd);
    if (connections_.size() >= kMaxConnections || sameAddress >= kMaxPerAddress || reserved) {
      sockops::Close(fd);
      if (reserved) SayTurnedAway();
      return false;
    }
    auto c = std::make_unique<TConnection>();
    c->fd = fd;
    c->address = address.sin_addr.s_addr;
    c->local = static_cast<uint32_t>(local.value);
    c->acceptedAt = Clock::now();
    c->deadline = c->acceptedAt + kHeadTime;
    connections_.push_back(std::move(c));
  }
  turnedAway_ = false;
  if (MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address) == MHD_YES) {
    return true;
  }
  // Closed by the library already.
  std::lock_guard lock(connectionsMutex_);
  std::erase_if(connections_, [fd](const auto& c) { return c->fd == fd && !c->handle; });
  return false;
}

bool TStatusHttp::TurnAwayOne() {
  if (spare_ < 0) {
    const sockops::Result spare = sockops::OpenSpare();
    if (!spare.Ok()) return false;
    spare_ = static_cast<int>(spare.value);
  }
  sockops::Close(std::exchange(spare_, -1));
  sockops::Endpoint peer;
  const sockops::Result r = sockops::Accept(listen_.Get(), peer);
  if (r.Ok()) sockops::Close(static_cast<int>(r.value));
  const sockops::Result spare = sockops::OpenSpare();
  if (spare.Ok()) spare_ = static_cast<int>(spare.value);
  if (r.Ok()) SayTurnedAway();
  return r.Ok() || sockops::AcceptCanGoOn(r.error);
}

bool TStatusHttp::InReserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // The kernel hands out the lowest free number: one this high means the table is nearly full.
  const rlim_t reserve = std::min<rlim_t>(kDescriptorReserve, limit.rlim_cur / 4);
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

void TStatusHttp::SayTurnedAway() {
  if (turnedAway_) return;
  turnedAway_ = true;
  log_.AddLogMsg(Gbk("状态页: 文件描述符不足，连接被拒绝"));
}

bool TStatusHttp::CutOverdue(Clock::time_point now) {
  std::lock_guard lock(connectionsMutex_);
  // One the library never took up is forgotten, its descriptor untouched: it may be another's.
  std::erase_if(connections_,
                [now](const auto& c) { return !c->handle && now - c->acceptedAt > kHeadTime; });
  for (auto& c : connections_) {
    if (c->cut || !c->handle || now < c->deadline) continue;
    // The library sees the end on its next look at the socket and closes it.
    ::shutdown(c->fd, SHUT_RDWR);
    c->cut = true;
  }
  return !connections_.empty();
}

void TStatusHttp::SetDeadline(MHD_Connection* connection, Clock::duration within) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (!info || !info->socket_context) return;
  std::lock_guard lock(connectionsMutex_);
  static_cast<TConnection*>(info->socket_context)->deadline = Clock::now() + within;
}

void TStatusHttp::HeadCame(MHD_Connection* connection) {
  SetDeadline(connection, kAnswerTime);
}

// ---------------------------------------------------------------------------------------------
// Snapshots and answers

void TStatusHttp::Put(std::shared_ptr<const TStatusSnapshot> snapshot) {
  {
    std::lock_guard lock(snapshotMutex_);
    snapshot_ = std::move(snapshot);
    asked_ = false;
  }
  snapshotCame_.notify_all();
}

std::shared_ptr<const TStatusSnapshot> TStatusHttp::Current() {
  std::unique_lock lock(snapshotMutex_);
  const Clock::time_point now = Clock::now();
  if (snapshot_ && now - snapshot_->takenAt < kRefresh) return snapshot_;
  // An ask the loop has not answered in a whole interval is asked again: the loop may have
  // been busy, or the ask lost while it ended.
  if (!asked_ || now - askedAt_ >= kRefresh) {
    asked_ = true;
    askedAt_ = now;
    ask_();
  }
  // A loop that does not answer in time gets its last snapshot shown, and holds up each
  // client at most once.
  snapshotCame_.wait_until(lock, askedAt_ + kPatience, [this] { return !asked_; });
  return snapshot_;
}

void TStatusHttp::SetAccess(const TStatusAccess& access) {
  auto next = std::make_shared<TStatusAccess>(access);
  std::lock_guard lock(accessMutex_);
  if (access_) next->Address = access_->Address;
  access_ = std::move(next);
}

std::shared_ptr<const TStatusAccess> TStatusHttp::Access() {
  std::lock_guard lock(accessMutex_);
  return access_;
}

bool TStatusHttp::Admitted(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (!info || !info->socket_context) return false;
  uint32_t client = 0, local = 0;
  {
    std::lock_guard lock(connectionsMutex_);
    const auto* c = static_cast<const TConnection*>(info->socket_context);
    client = ntohl(c->address);
    local = c->local;
  }
  const std::shared_ptr<const TStatusAccess> access = Access();
  if (!StatusClientAllowed(*access, client)) return false;
  // A page elsewhere must not read the status through a name of its own that resolves here.
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  return host && StatusHostAllowed(*access, host, local);
}

TStatusHttp::TAnswer TStatusHttp::Handle(MHD_Connection* connection, const char* url,
                                         const char* method, unsigned& status) {
  // Nothing here takes a body: refused before a byte of it is read.
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    status = MHD_HTTP_CONTENT_TOO_LARGE;
    return {tooLarge_};
  }
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    if (std::string_view(length) != "0") {
      status = MHD_HTTP_CONTENT_TOO_LARGE;
      return {tooLarge_};
    }
  }
  // HEAD is answered as GET is, and the library leaves the body out.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    return {notAllowed_};
  }
  if (!Admitted(connection)) {
    status = MHD_HTTP_FORBIDDEN;
    return {forbidden_};
  }
  const std::string_view path(url);
  if (path != "/metrics" && path != "/status" && path != "/log" && path != "/") {
    status = MHD_HTTP_NOT_FOUND;
    return {notFound_};
  }
  const TAnswer answer = Answer(connection, path);
  status = answer.response == unavailable_ ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_OK;
  return answer;
}

namespace {

// The number after which the asker wants the log's lines; 0 (all of them) unless it is one.
uint64_t AfterLine(const char* text) {
  if (!text || !*text || std::strlen(text) > 19) return 0;
  uint64_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

TStatusHttp::TAnswer TStatusHttp::Answer(MHD_Connection* connection, std::string_view path) {
  const std::shared_ptr<const TStatusSnapshot> snapshot = Current();
  if (!snapshot) return {unavailable_};
  if (path == "/log") {
    // Each asker has seen its own part of the log: made for it alone, from the snapshot's
    // lines, which are bounded.
    const uint64_t after =
        AfterLine(MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after"));
    return {Response(LogJson(*snapshot, after), "application/json"), true};
  }
  if (!rendered_ || rendered_->from != snapshot) {
    rendered_ = std::make_unique<TRendered>();
    rendered_->from = snapshot;
  }
  TRendered& r = *rendered_;
  if (path == "/metrics") {
    if (!r.metrics) {
      // The process's own figures as they are now, read here, off the loop.
      r.metrics = Response(MetricsText(*snapshot, ReadProcessFigures()),
                           "text/plain; version=0.0.4; charset=utf-8");
    }
    return {r.metrics};
  }
  if (path == "/status") {
    if (!r.status) r.status = Response(StatusJson(*snapshot), "application/json");
    return {r.status};
  }
  if (!r.page) {
    const int refresh = static_cast<int>(kRefresh.count());
    r.page = Response(PageHtml(*snapshot, recentLines_, refresh), "text/html; charset=utf-8",
                      PagePolicy().c_str());
  }
  return {r.page};
}
