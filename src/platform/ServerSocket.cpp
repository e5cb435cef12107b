#include "platform/ServerSocket.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "platform/Errors.h"
#include "platform/ServerSocketImpl.h"

namespace {

// New peers taken per listener event; the rest wait for the next turn of the loop, so that a
// burst of connections cannot hold up the data of the peers already served.
constexpr int kAcceptsPerEvent = 32;

}  // namespace

std::string TServerSocket::Impl::Describe(const std::string& what, int error) {
  return what + ": " + sockops::ErrorText(error) + " (" + std::to_string(error) + ")";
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
