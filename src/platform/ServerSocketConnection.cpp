// One accepted connection of the server socket component.
#include "platform/ServerSocketImpl.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/Errors.h"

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
  // Bytes, the end of the stream, an error or a hang-up: the read tells which.
  if (fd_ < 0 || !readsOn_) return;
  owner_.RaiseRead(this);
}

void TServerSocket::Impl::Connection::Broken(int error) {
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

std::string_view TServerSocket::Impl::Connection::ReadPending() {
  owner_.AssertInLoopThread();
  if (fd_ < 0) return {};
  // One read of as much as the limit: what is left past it raises another read event.
  sockops::Result r = sockops::Receive(fd_, owner_.Scratch(), kReadLimit);
  if (r.Ok()) {
    if (r.value == 0) CloseConn();
    return {owner_.Scratch(), static_cast<size_t>(r.value)};
  }
  // Queued bytes come before a reset, so this is the connection's end: a reset or an error.
  if (!sockops::WouldBlock(r.error)) Broken(r.error);
  return {};
}

std::string TServerSocket::Impl::Connection::ReadRemaining() {
  owner_.AssertInLoopThread();
  std::string bytes;
  if (fd_ < 0) return bytes;
  // Its own buffer, not the scratch: it runs on the way out of a close, which may come while
  // the bytes of another read are still being handled.
  bytes.resize(kReadLimit);
  size_t got = 0;
  while (got < bytes.size()) {
    // Queued data comes before a pending error or the end of the stream, even after a reset.
    sockops::Result r = sockops::Receive(fd_, bytes.data() + got, bytes.size() - got);
    if (!r.Ok() || r.value == 0) break;
    got += static_cast<size_t>(r.value);
  }
  bytes.resize(got);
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
