#include "ServerSocket.h"

#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <iterator>
#include <utility>
#include <vector>

#include "ConnectionIds.h"
#include "Errors.h"
#include "ServerSocketOps.h"

namespace {

// New peers taken per listener event; the rest wait for the next turn of the loop, so that a
// burst of connections cannot hold up the data of the peers already served.
constexpr int kAcceptsPerEvent = 32;
// The most one ReadPending gives; the next read event comes for the rest, so that one fast peer
// cannot keep the others waiting.
constexpr size_t kReadLimit = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

std::string Describe(const std::string& what, int error) {
  return what + ": " + sockops::ErrorText(error) + " (" + std::to_string(error) + ")";
}

}  // namespace

class TServerSocket::Impl {
 public:
  class Connection;

  explicit Impl(TServerSocket& self) : self_(self) {}
  ~Impl();

  bool Active() const { return listenFd_ >= 0; }
  uint16_t LocalPort() const { return localPort_; }
  int ActiveConnections() const { return static_cast<int>(live_.size()); }
  void Start();
  void Stop();

  int PollFd() const { return pollFd_; }

  void AssertInLoopThread() const { assert(QThread::currentThread() == releaser_.thread()); }

  // Runs one event of the component. Nothing thrown may reach Qt's event loop: what the
  // handlers or the component throw goes to the application's error handling.
  template <typename Handler>
  void Dispatch(Handler&& handler) noexcept;

  void RaiseConnect(Connection* c);
  void RaiseRead(Connection* c);
  void RaiseWrite(Connection* c);
  void RaiseDisconnect(Connection* c);
  // Raises OnClientError and gives back the code that the handler left.
  int RaiseError(Connection* c, TErrorEvent event, int error);

  // A connection has closed; it is released on a later turn of the loop.
  void Retire(Connection* c);

  char* Scratch() { return scratch_.data(); }
  TConnectionIds& Ids() { return ids_; }

 private:
  void OnReady();
  void Deliver(const sockops::Readiness& ready);
  void OnAcceptable();
  void Admit(TUniqueFd fd, sockops::Endpoint peer);
  bool TurnAwayOnePeer(int error);
  void QueueRelease();
  void Release();

  TServerSocket& self_;
  // Context of the queued release: whatever is still queued goes with it.
  QObject releaser_;
  int listenFd_ = -1;
  // Every descriptor of the component is watched here, and Qt watches only this one: a
  // wakeup of the loop costs the same however many peers are connected.
  int pollFd_ = -1;
  int spareFd_ = -1;
  uint16_t localPort_ = 0;
  // Before the connections, which give their identities back when they go.
  TConnectionIds ids_;
  // Tells the listener and poller of an accept loop or a batch from later ones that may have
  // the same descriptors.
  unsigned listenerGeneration_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<std::unique_ptr<Connection>> live_;
  std::vector<std::unique_ptr<Connection>> closed_;
  std::vector<std::unique_ptr<QSocketNotifier>> retiredNotifiers_;
  bool releaseQueued_ = false;
  int eventDepth_ = 0;
  std::vector<char> scratch_ = std::vector<char>(kReadChunk);
};

class TServerSocket::Impl::Connection final : public TCustomWinSocket {
 public:
  Connection(Impl& owner, TUniqueFd fd, sockops::Endpoint peer);
  ~Connection() override;

  // The connection's identity, never its descriptor: the kernel hands a freed descriptor to
  // the next peer at once.
  int SockHandle() const override { return fd_ >= 0 ? id_ : -1; }
  bool IsOpen() const override { return fd_ >= 0; }
  std::string PeerAddress() const override { return fd_ >= 0 ? peer_.address : std::string(); }
  int PeerPort() const override { return fd_ >= 0 ? peer_.port : 0; }

  std::string ReadPending() override;
  std::string ReadRemaining() override;
  int WriteBytes(std::string_view bytes) override;
  int WriteGather(const std::string_view* pieces, size_t count) override;
  void CloseConn() override;
  void NotifyWhenWritable(bool on) override;

  // Closes without OnClientDisconnect.
  void Drop();

  // Brings the watch on the descriptor in line with what the connection waits for; gives the
  // error, or 0. Only starting a watch can fail: the kernel may have no room for a new one.
  int Rewatch();

  // Events of the poller's batch. The connection may have been closed, or may have stopped
  // waiting, in an earlier event of the same batch.
  void OnReadable();
  void OnWritable();

 private:
  // After a failed send or receive: the error event, the close, and the exception when the
  // handler left the code set.
  void Fail(TErrorEvent event, int error, const char* call);
  void CloseHandle();
  // For messages, taken before the close forgets it.
  std::string Peer() const { return peer_.address + ":" + std::to_string(peer_.port); }

  Impl& owner_;
  int fd_;
  const int32_t id_;
  sockops::Endpoint peer_;
  bool disconnectRaised_ = false;
  // A receive error met after some bytes were already read; the next read event reports it.
  int deferredError_ = 0;
  // Off once a notification has failed: a broken socket would only fail again.
  bool readsOn_ = true;
  // Between NotifyWhenWritable(true) and the event, or NotifyWhenWritable(false).
  bool writeWanted_ = false;
  // What the poller watches the descriptor for now.
  unsigned watched_ = sockops::kNothing;
};

// ---------------------------------------------------------------------------------------------
// Connection

TServerSocket::Impl::Connection::Connection(Impl& owner, TUniqueFd fd, sockops::Endpoint peer)
    : owner_(owner), fd_(fd.Release()), id_(owner.Ids().Take()), peer_(std::move(peer)) {}

TServerSocket::Impl::Connection::~Connection() {
  if (fd_ >= 0) {
    readsOn_ = writeWanted_ = false;
    Rewatch();
    sockops::Close(fd_);
    owner_.Ids().Release(id_);
  }
}

int TServerSocket::Impl::Connection::Rewatch() {
  const unsigned want =
      (readsOn_ ? sockops::kReadable : 0u) | (writeWanted_ ? sockops::kWritable : 0u);
  if (want == watched_) return 0;
  sockops::Result r = sockops::ChangeWatch(owner_.PollFd(), fd_, watched_, want, this);
  if (r.Ok()) watched_ = want;
  return r.error;
}

void TServerSocket::Impl::Connection::OnReadable() {
  if (fd_ < 0 || !readsOn_) return;
  int error = std::exchange(deferredError_, 0);
  if (error == 0) {
    sockops::Result r = sockops::PeekByte(fd_);
    if (r.Ok()) {
      if (r.value > 0) {
        owner_.RaiseRead(this);
      } else {
        CloseConn();
      }
      return;
    }
    if (sockops::WouldBlock(r.error)) return;
    error = r.error;
  }
  // The handler decides whether the connection goes; until then a broken socket must not keep
  // the loop busy with read events that can only fail again. Nothing waited for means no watch
  // at all: an error or a hang-up is reported to a watch whatever it asks for.
  readsOn_ = false;
  Rewatch();
  const std::string where = "connection with " + Peer();
  int code = owner_.RaiseError(this, eeDisconnect, error);
  if (code != 0) throw ESocketError(Describe(where, code));
}

void TServerSocket::Impl::Connection::OnWritable() {
  if (fd_ < 0 || !writeWanted_) return;
  // Dropped first, so that the handler can ask again.
  writeWanted_ = false;
  Rewatch();
  owner_.RaiseWrite(this);
}

std::string TServerSocket::Impl::Connection::ReadPending() {
  owner_.AssertInLoopThread();
  std::string bytes;
  while (fd_ >= 0 && bytes.size() < kReadLimit) {
    const size_t want = std::min(kReadChunk, kReadLimit - bytes.size());
    sockops::Result r = sockops::Receive(fd_, owner_.Scratch(), want);
    if (r.Ok()) {
      if (r.value == 0) {
        // With bytes in hand the close waits for the next read event, which sees it again.
        if (bytes.empty()) CloseConn();
        break;
      }
      bytes.append(owner_.Scratch(), static_cast<size_t>(r.value));
      continue;
    }
    if (sockops::WouldBlock(r.error)) break;
    if (!bytes.empty()) {
      // Bytes the peer sent before the failure are still its data: hand them over first.
      deferredError_ = r.error;
      break;
    }
    Fail(eeReceive, r.error, "recv");
    return {};
  }
  return bytes;
}

std::string TServerSocket::Impl::Connection::ReadRemaining() {
  owner_.AssertInLoopThread();
  std::string bytes;
  while (fd_ >= 0 && bytes.size() < kReadLimit) {
    const size_t want = std::min(kReadChunk, kReadLimit - bytes.size());
    // Queued data comes before a pending error or the end of the stream, even after a reset.
    sockops::Result r = sockops::Receive(fd_, owner_.Scratch(), want);
    if (!r.Ok() || r.value == 0) break;
    bytes.append(owner_.Scratch(), static_cast<size_t>(r.value));
  }
  return bytes;
}

int TServerSocket::Impl::Connection::WriteBytes(std::string_view bytes) {
  owner_.AssertInLoopThread();
  if (fd_ < 0 || bytes.empty()) return 0;
  const size_t size = std::min(bytes.size(), static_cast<size_t>(INT_MAX));
  sockops::Result r = sockops::Send(fd_, bytes.data(), size);
  if (r.Ok()) return static_cast<int>(r.value);
  if (!sockops::WouldBlock(r.error)) Fail(eeSend, r.error, "send");
  return -1;
}

int TServerSocket::Impl::Connection::WriteGather(const std::string_view* pieces, size_t count) {
  owner_.AssertInLoopThread();
  if (fd_ < 0 || count == 0) return 0;
  sockops::Result r = sockops::SendGather(fd_, pieces, std::min(count, kMostPiecesAtOnce));
  if (r.Ok()) return static_cast<int>(std::min<long>(r.value, INT_MAX));
  if (!sockops::WouldBlock(r.error)) Fail(eeSend, r.error, "sendmsg");
  return -1;
}

void TServerSocket::Impl::Connection::CloseConn() {
  owner_.AssertInLoopThread();
  if (fd_ < 0) return;
  if (!disconnectRaised_) {
    disconnectRaised_ = true;
    try {
      owner_.RaiseDisconnect(this);
    } catch (...) {
      CloseHandle();
      throw;
    }
  }
  CloseHandle();
}

void TServerSocket::Impl::Connection::NotifyWhenWritable(bool on) {
  owner_.AssertInLoopThread();
  if (fd_ < 0) return;
  writeWanted_ = on;
  const int error = Rewatch();
  if (error == 0) return;
  // The event would never come: a failed notification, which the handler may close on.
  writeWanted_ = false;
  const std::string where = "connection with " + Peer();
  int code = owner_.RaiseError(this, eeGeneral, error);
  if (code != 0) throw ESocketError(Describe(where, code));
}

void TServerSocket::Impl::Connection::Drop() {
  disconnectRaised_ = true;
  CloseHandle();
}

void TServerSocket::Impl::Connection::Fail(TErrorEvent event, int error, const char* call) {
  const std::string where = std::string(call) + " with " + Peer();
  int code = error;
  try {
    code = owner_.RaiseError(this, event, error);
  } catch (...) {
    CloseConn();
    throw;
  }
  CloseConn();
  if (code != 0) throw ESocketError(Describe(where, code));
}

void TServerSocket::Impl::Connection::CloseHandle() {
  if (fd_ < 0) return;
  // Out of the poller before the descriptor goes: the next accepted peer may be given the same
  // number, and a watch outlives a close while any duplicate of the descriptor lives on.
  readsOn_ = writeWanted_ = false;
  Rewatch();
  sockops::Close(fd_);
  fd_ = -1;
  owner_.Ids().Release(id_);
  peer_ = {};
  owner_.Retire(this);
}

// ---------------------------------------------------------------------------------------------
// Listener

TServerSocket::Impl::~Impl() {
  Stop();
  closed_.clear();
  retiredNotifiers_.clear();
}

void TServerSocket::Impl::Start() {
  if (Active()) return;
  const std::string where = "cannot listen on " + self_.Address + ":" + std::to_string(self_.Port);
  uint32_t address = 0;
  if (!sockops::ParseIPv4(self_.Address, address)) {
    throw ESocketError(where + ": not an IPv4 address");
  }
  auto check = [&](sockops::Result r, const char* call) {
    if (!r.Ok()) throw ESocketError(Describe(where + ": " + call, r.error));
    return r.value;
  };
  TUniqueFd listener(static_cast<int>(check(sockops::OpenTcpSocket(), "socket")));
  // A restart must not wait for the previous run's connections to leave TIME_WAIT.
  check(sockops::SetReuseAddress(listener.Get()), "setsockopt");
  check(sockops::Bind(listener.Get(), address, self_.Port), "bind");
  check(sockops::Listen(listener.Get()), "listen");
  const auto port = static_cast<uint16_t>(check(sockops::LocalPort(listener.Get()), "getsockname"));
  TUniqueFd spare(static_cast<int>(check(sockops::OpenSpare(), "open")));
  TUniqueFd poller(static_cast<int>(check(sockops::OpenPoller(), "epoll_create1")));
  // The listener is the one watch without a connection for its tag.
  check(sockops::ChangeWatch(poller.Get(), listener.Get(), sockops::kNothing, sockops::kReadable,
                             nullptr),
        "epoll_ctl");

  notifier_ = std::make_unique<QSocketNotifier>(poller.Get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { Dispatch([this] { OnReady(); }); });
  listenFd_ = listener.Release();
  pollFd_ = poller.Release();
  spareFd_ = spare.Release();
  localPort_ = port;
  ++listenerGeneration_;
}

void TServerSocket::Impl::Stop() {
  std::vector<std::unique_ptr<Connection>> open = std::move(live_);
  live_.clear();
  for (auto& c : open) c->Drop();
  closed_.insert(closed_.end(), std::make_move_iterator(open.begin()),
                 std::make_move_iterator(open.end()));
  if (notifier_) {
    // This may be the notifier's own event: it goes with the closed connections.
    notifier_->setEnabled(false);
    retiredNotifiers_.push_back(std::move(notifier_));
  }
  if (listenFd_ >= 0) {
    sockops::ChangeWatch(pollFd_, listenFd_, sockops::kReadable, sockops::kNothing, nullptr);
    sockops::Close(std::exchange(listenFd_, -1));
  }
  if (pollFd_ >= 0) sockops::Close(std::exchange(pollFd_, -1));
  if (spareFd_ >= 0) sockops::Close(std::exchange(spareFd_, -1));
  localPort_ = 0;
  ++listenerGeneration_;
  if (!closed_.empty() || !retiredNotifiers_.empty()) QueueRelease();
}

void TServerSocket::Impl::OnAcceptable() {
  const unsigned generation = listenerGeneration_;
  // A handler may stop the listener, or stop and start it again, between two accepts.
  for (int i = 0; i < kAcceptsPerEvent && listenerGeneration_ == generation; ++i) {
    sockops::Endpoint peer;
    sockops::Result r = sockops::Accept(listenFd_, peer);
    if (r.Ok()) {
      Admit(TUniqueFd(static_cast<int>(r.value)), std::move(peer));
    } else if (sockops::OutOfDescriptors(r.error)) {
      if (!TurnAwayOnePeer(r.error)) return;
    } else if (!sockops::AcceptCanGoOn(r.error)) {
      return;  // drained, or a failure that the next event meets again
    }
  }
}

// The peer left pending would keep the listener readable and the loop spinning: give up the
// spare descriptor to take it, hang up on it at once, and take the spare back.
bool TServerSocket::Impl::TurnAwayOnePeer(int error) {
  if (spareFd_ < 0) {
    sockops::Result spare = sockops::OpenSpare();
    if (!spare.Ok()) return false;
    spareFd_ = static_cast<int>(spare.value);
  }
  sockops::Close(std::exchange(spareFd_, -1));
  sockops::Endpoint peer;
  sockops::Result r = sockops::Accept(listenFd_, peer);
  if (r.Ok()) sockops::Close(static_cast<int>(r.value));
  sockops::Result spare = sockops::OpenSpare();
  if (spare.Ok()) spareFd_ = static_cast<int>(spare.value);
  if (r.Ok() && self_.OnClientTurnedAway) self_.OnClientTurnedAway(&self_, peer.address, error);
  return r.Ok() || sockops::AcceptCanGoOn(r.error);
}

void TServerSocket::Impl::Admit(TUniqueFd fd, sockops::Endpoint peer) {
  // Small notices must leave at once rather than wait for more bytes to join them. Only a
  // delay is lost when this fails.
  sockops::SetNoDelay(fd.Get());
  auto c = std::make_unique<Connection>(*this, std::move(fd), std::move(peer));
  // A peer that cannot be watched could never be served: hang up on it before anyone knows it.
  if (c->Rewatch() != 0) return;
  live_.push_back(std::move(c));
  RaiseConnect(live_.back().get());
}

// ---------------------------------------------------------------------------------------------
// Events and release

// One wakeup of the loop: what is ready now, in a bounded batch. The watches are
// level-triggered, so whatever the batch leaves (more ready peers than it holds, bytes past the
// read limit, peers past the accept limit) wakes the loop again on its next turn.
void TServerSocket::Impl::OnReady() {
  std::array<sockops::Readiness, sockops::kMostReadyAtOnce> ready;
  const sockops::Result r = sockops::ReadyNow(pollFd_, ready.data(), ready.size());
  if (!r.Ok()) return;
  const unsigned generation = listenerGeneration_;
  // A handler may stop the listener, and start it again: the rest of the batch came from the
  // poller that went with it.
  for (long i = 0; i < r.value && listenerGeneration_ == generation; ++i) {
    Deliver(ready[static_cast<size_t>(i)]);
  }
  if (r.value > 0 && self_.OnBatchEnd) Dispatch([this] { self_.OnBatchEnd(&self_); });
}

// Each as an event of its own, so that a handler that throws costs no other peer its event.
void TServerSocket::Impl::Deliver(const sockops::Readiness& ready) {
  if (ready.tag == nullptr) {
    Dispatch([this] { OnAcceptable(); });
    return;
  }
  // Still a live object even if it closed earlier in the batch: the batch runs inside an
  // event, and connections are released only once no event of ours is running.
  auto* c = static_cast<Connection*>(ready.tag);
  // An error or a hang-up takes the read path, where the peek tells a close from a reset.
  if (ready.readable) Dispatch([c] { c->OnReadable(); });
  if (ready.writable) Dispatch([c] { c->OnWritable(); });
}

template <typename Handler>
void TServerSocket::Impl::Dispatch(Handler&& handler) noexcept {
  ++eventDepth_;
  try {
    try {
      handler();
    } catch (const std::exception& e) {
      Application::HandleException(e);
    } catch (...) {
      Application::HandleException(ESocketError("socket event failed"));
    }
  } catch (...) {
    // The error report itself failed; the loop must go on all the same.
  }
  if (--eventDepth_ == 0 && (!closed_.empty() || !retiredNotifiers_.empty())) QueueRelease();
}

void TServerSocket::Impl::RaiseConnect(Connection* c) {
  if (self_.OnClientConnect) self_.OnClientConnect(&self_, c);
}

void TServerSocket::Impl::RaiseRead(Connection* c) {
  if (self_.OnClientRead) {
    self_.OnClientRead(&self_, c);
  } else {
    c->ReadPending();  // nobody wants the bytes; left waiting they would fire the event forever
  }
}

void TServerSocket::Impl::RaiseWrite(Connection* c) {
  if (self_.OnClientWrite) self_.OnClientWrite(&self_, c);
}

void TServerSocket::Impl::RaiseDisconnect(Connection* c) {
  if (self_.OnClientDisconnect) self_.OnClientDisconnect(&self_, c);
}

int TServerSocket::Impl::RaiseError(Connection* c, TErrorEvent event, int error) {
  int code = error;
  if (self_.OnClientError) self_.OnClientError(&self_, c, event, code);
  return code;
}

void TServerSocket::Impl::Retire(Connection* c) {
  auto it = std::find_if(live_.begin(), live_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == live_.end()) return;  // already taken out by Stop
  closed_.push_back(std::move(*it));
  live_.erase(it);
  QueueRelease();
}

void TServerSocket::Impl::QueueRelease() {
  if (releaseQueued_) return;
  releaseQueued_ = true;
  QMetaObject::invokeMethod(
      &releaser_,
      [this] {
        releaseQueued_ = false;
        Release();
      },
      Qt::QueuedConnection);
}

void TServerSocket::Impl::Release() {
  // Inside one of our events (a handler running a nested loop) the objects may still be in
  // use; the outermost event queues the release again when it ends.
  if (eventDepth_ > 0) return;
  // Moved out first: nothing that a destructor does may find the lists half cleared.
  auto connections = std::move(closed_);
  auto notifiers = std::move(retiredNotifiers_);
  closed_.clear();
  retiredNotifiers_.clear();
}

// ---------------------------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket() : impl_(std::make_unique<Impl>(*this)) {}

TServerSocket::~TServerSocket() = default;

bool TServerSocket::Active() const {
  return impl_->Active();
}

void TServerSocket::SetActive(bool on) {
  impl_->AssertInLoopThread();
  if (on) {
    impl_->Start();
  } else {
    impl_->Stop();
  }
}

uint16_t TServerSocket::LocalPort() const {
  return impl_->LocalPort();
}

int TServerSocket::ActiveConnections() const {
  return impl_->ActiveConnections();
}
