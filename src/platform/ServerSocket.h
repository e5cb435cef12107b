// A non-blocking TCP server socket component over POSIX sockets.
//
// Every event is raised on the thread that runs the Qt event loop, one at a time; the component
// runs nothing on any other thread. Connection objects belong to the component: they are
// released after they close, on a later turn of the event loop and never inside one of
// their own events, so a pointer to a connection stays valid until its OnClientDisconnect
// has returned.
//
// Not thread safe, but in loop: call everything from the event loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ServerSocketOps.h"

// The most pieces one WriteGather hands over.
using sockops::kMostPiecesAtOnce;

// What failed: a notification (eeGeneral), a send, or the connection itself (a reset, or a read
// that fails, comes as eeDisconnect).
enum TErrorEvent { eeGeneral, eeSend, eeDisconnect };

// One accepted connection. The members are virtual so that the engine's tests can script a
// connection without a network.
class TPeerConnection {
 public:
  virtual ~TPeerConnection() = default;

  // Free for the program's use; 0 at creation.
  int32_t UserValue = 0;

  // The connection's identity: positive, given at accept and never shared with another
  // connection of this run (the OS descriptor stays inside the component); -1 once closed.
  virtual int SockHandle() const = 0;
  // True from accept until closed.
  virtual bool IsOpen() const = 0;
  // Dotted IPv4 text and port of the peer; "" and 0 once closed.
  virtual std::string PeerAddress() const = 0;
  virtual int PeerPort() const = 0;

  // The bytes pending now, as many as one read takes (the rest raises another read event);
  // empty when none, at the end of the stream (the connection is closed), when not connected,
  // or when the read failed (the error event is raised with eeDisconnect). The bytes are the
  // component's own, valid until the next ReadPending of any of its connections: handle them
  // or copy them before that.
  virtual std::string_view ReadPending() = 0;
  // For a peer that is leaving: what the kernel still holds for the connection, at most as much
  // as one ReadPending gives, read without raising any event and without closing. Empty once
  // nothing is left, the stream has ended or the socket has failed. A peer that sent and left
  // at once, or whose close a failed send found first, still has its last bytes there.
  virtual std::string ReadRemaining() = 0;
  // One send of the bytes: the number taken (may be fewer than given), -1 when the socket
  // cannot take data now (nothing kept) or after a failure (eeSend, then closed), 0 when not
  // connected.
  virtual int WriteBytes(std::string_view bytes) = 0;
  // One send of the pieces in order, as if they were one run of bytes (at most
  // kMostPiecesAtOnce of them are handed over): the number of bytes taken, -1 and 0 as for
  // WriteBytes.
  virtual int WriteGather(const std::string_view* pieces, size_t count) = 0;
  // Raises OnClientDisconnect within the call, then closes. Nothing on a closed connection.
  // Asked again while that event runs, it only completes the close.
  virtual void CloseConn() = 0;

  // Asks for one OnClientWrite event when the connection can take data again. The request is
  // dropped before the event is raised; ask again from the event while data still waits.
  virtual void NotifyWhenWritable(bool on) = 0;
};

class TServerSocket {
 public:
  using TSocketNotifyEvent = std::function<void(TServerSocket* Sender, TPeerConnection* Socket)>;
  using TSocketErrorEvent = std::function<void(TServerSocket* Sender, TPeerConnection* Socket,
                                               TErrorEvent ErrorEvent, int& ErrorCode)>;

  TServerSocket();
  ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  // Set before activating. Port 0 takes any free port (see LocalPort).
  uint16_t Port = 0;
  std::string Address = "0.0.0.0";

  bool Active() const;
  // true: starts listening, or raises ESocketError and stays inactive.
  // false: closes and releases every open connection without OnClientDisconnect, then
  // closes the listener.
  void SetActive(bool on);

  // The port the listener is bound to; 0 while inactive.
  uint16_t LocalPort() const;
  // Connections open now.
  int ActiveConnections() const;

  // Once per accepted connection, already open and armed.
  TSocketNotifyEvent OnClientConnect;
  // Data is waiting.
  TSocketNotifyEvent OnClientRead;
  // The peer closed, or CloseConn was called; raised before the OS socket closes, at most
  // once per connection.
  TSocketNotifyEvent OnClientDisconnect;
  // The connection can take data again, after NotifyWhenWritable(true).
  TSocketNotifyEvent OnClientWrite;
  // A peer was hung up on at once because the process had no descriptor left for it (the
  // address it came from, the error of the accept), so that it can be said.
  std::function<void(TServerSocket* Sender, const std::string& address, int error)>
      OnClientTurnedAway;
  // A batch of events has been handled and the loop is about to wait again: what the events
  // queued can be done now, in one go, rather than on a later turn.
  std::function<void(TServerSocket* Sender)> OnBatchEnd;
  // An operation or notification failed. After a failed notification or read (a reset
  // connection comes as eeDisconnect) the connection stays open unless the handler closes it;
  // after a failed send it is closed once the handler returns. ErrorCode left non-zero makes
  // the failing call raise ESocketError.
  TSocketErrorEvent OnClientError;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
