// The server socket component's inside, shared by its two source files: the listener and the
// batches of events it runs (ServerSocket.cpp), and one accepted connection
// (ServerSocketConnection.cpp). Nothing outside the component includes it.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ConnectionIds.h"
#include "platform/ServerSocket.h"
#include "platform/ServerSocketOps.h"
#include "platform/UniqueFd.h"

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

  // The most one ReadPending gives, in one read; the next read event comes for the rest, so
  // that one fast peer cannot keep the others waiting.
  static constexpr size_t kReadLimit = 256 * 1024;

  // A failed call for an exception's message: what, the system's word and the number.
  static std::string Describe(const std::string& what, int error);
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
  // What ReadPending hands the handler: one buffer for every connection, reused each read.
  std::vector<char> scratch_ = std::vector<char>(kReadLimit);
};

class TServerSocket::Impl::Connection final : public TPeerConnection {
 public:
  Connection(Impl& owner, TUniqueFd fd, sockops::Endpoint peer);
  ~Connection() override;

  // The connection's identity, never its descriptor: the kernel hands a freed descriptor to
  // the next peer at once.
  int SockHandle() const override { return fd_ >= 0 ? id_ : -1; }
  bool IsOpen() const override { return fd_ >= 0; }
  std::string PeerAddress() const override { return fd_ >= 0 ? peer_.address : std::string(); }
  int PeerPort() const override { return fd_ >= 0 ? peer_.port : 0; }

  std::string_view ReadPending() override;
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
  // After a failed send: the error event, the close, and the exception when the handler left
  // the code set.
  void Fail(TErrorEvent event, int error, const char* call);
  // A read found the connection reset or failed: reads stop, the error event comes as
  // eeDisconnect, and the connection stays open unless the handler closes it.
  void Broken(int error);
  void CloseHandle();
  // For messages, taken before the close forgets it.
  std::string Peer() const { return peer_.address + ":" + std::to_string(peer_.port); }

  Impl& owner_;
  int fd_;
  const int32_t id_;
  sockops::Endpoint peer_;
  bool disconnectRaised_ = false;
  // Off once a notification has failed: a broken socket would only fail again.
  bool readsOn_ = true;
  // Between NotifyWhenWritable(true) and the event, or NotifyWhenWritable(false).
  bool writeWanted_ = false;
  // What the poller watches the descriptor for now.
  unsigned watched_ = sockops::kNothing;
};
