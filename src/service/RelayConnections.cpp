// The service's connection events and its dispatch: admission, the read that puts a peer's bytes
// into its record, the way out of every close, and the send phase at the end of each batch.
#include <QDateTime>
#include <exception>
#include <utility>

#include "engine/RelayEngine.h"
#include "engine/RepeatedLines.h"
#include "platform/CodePage.h"
#include "service/RelayService.h"

namespace {

// A leaving peer's last bytes are read at most this many times as much as one read event
// takes: a game server's last words are a notice or a few.
constexpr int kLastReads = 4;

// The tags of the lines that say a step failed, as operators' tools have always matched them:
// word for word, with the names the steps once had (TFrmMain, DecodeTimerTimer and its
// ProcessUserPacket and ProcessPacket are now the service, Dispatch, TakePeerBytes and
// SendQueued).
constexpr char kReadFailed[] = "[Exception] TFrmMain::ServerSocketClientRead";
constexpr char kWriteFailed[] = "[Exception] TFrmMain::ServerSocketClientWrite";
constexpr char kPeerBytesFailed[] = "[Exception] DecodeTimerTimer->ProcessUserPacket";
constexpr char kSendFailed[] = "[Exception] DecodeTimerTimer->ProcessPacket";

}  // namespace

template <typename Step>
bool TRelayService::Guarded(const char* where, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    log_.AddLogMsg(where);
    log_.AddLogMsg(e.what());
  } catch (...) {
    log_.AddLogMsg(where);
  }
  return false;
}

void TRelayService::ServerSocketClientConnect(TServerSocket*, TPeerConnection* Socket) {
  Socket->UserValue = -1;
  const std::string address = Socket->PeerAddress();
  if (!IsWhiteIP(address)) {
    ++stats_.Refused;
    LogRepeated(repeated_.Summary(), TRepeatedLine::Refused, address, RefusedLine(address));
    Socket->CloseConn();
    return;
  }
  if (!Running()) {
    ++stats_.Refused;
    LogRepeated(repeated_.Summary(), TRepeatedLine::NotReady, address, NotReadyLine(address));
    Socket->CloseConn();
    return;
  }
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& session = sessions_[static_cast<size_t>(i)];
    if (session.Used) continue;
    ResetSession(session);
    session.Used = true;
    session.Socket = Socket;
    session.SockHandle = Socket->SockHandle();
    session.RemoteAddr = address;
    session.RemotePort = Socket->PeerPort();
    session.ConnectedAt = QDateTime::currentMSecsSinceEpoch();
    Socket->UserValue = i;
    break;
  }
  if (Socket->UserValue == -1) {
    ++stats_.Kicked;
    LogRepeated(repeated_.Summary(), TRepeatedLine::Kicked, address, KickedLine(address));
    Socket->CloseConn();
    return;
  }
  static const std::string kConnected = Gbk("(%s)连接成功...");
  std::string line = kConnected;
  line.replace(line.find("%s"), 2, address);
  log_.AddLogMsg(line);
  emit ConnectionCountChanged(ConnectionCount());
}

// The one way out of every close: the peer's own, a reset, a failed send or receive (through
// the error handler), a peer too far behind, a stop. The slot goes now, or, when the peer left
// last words, once the next dispatch has handled them.
void TRelayService::ServerSocketClientDisconnect(TServerSocket*, TPeerConnection* Socket) {
  const int32_t index = Socket->UserValue;
  if (!IsValidSessionIndex(index)) return;
  TUserSession& session = sessions_[static_cast<size_t>(index)];
  if (HandOnLastWords(session, Socket)) return;
  ReleaseSlot(index);
}

bool TRelayService::HandOnLastWords(TUserSession& session, TPeerConnection* socket) {
  // Not while stopping, where what the peers sent is discarded, nor for a peer whose input is
  // ignored since it overflowed.
  if (stopping_ || !Running() || session.Overflowed) return false;
  // Whatever closes it (a failed send, a reset, the end of the stream), a peer that spoke and
  // left may have its last words still in the kernel. They are read now, into its record; they
  // are handled at the next dispatch, never inside a send or a close.
  Guarded(kReadFailed, [&] {
    for (int i = 0; i < kLastReads; ++i) {
      std::string data = socket->ReadRemaining();
      if (data.empty()) break;
      session.LastWords.push_back(std::move(data));
    }
  });
  if (session.LastWords.empty()) return false;
  // Without a connection it is sent nothing.
  session.Socket = nullptr;
  session.Gone = true;
  gone_.push_back(static_cast<int>(&session - sessions_.data()));
  ArmDispatch();
  return true;
}

void TRelayService::ReleaseSlot(int index) {
  TUserSession& session = sessions_[static_cast<size_t>(index)];
  const std::string address = session.RemoteAddr;
  const int port = session.RemotePort;
  ResetSession(session);
  static const std::string kDisconnected = Gbk("(%s:%d)断开连接...");
  std::string line = kDisconnected;
  line.replace(line.find("%d"), 2, std::to_string(port));
  line.replace(line.find("%s"), 2, address);
  log_.AddLogMsg(line);
  emit ConnectionCountChanged(ConnectionCount());
}

void TRelayService::ServerSocketClientError(TServerSocket*, TPeerConnection* Socket, TErrorEvent,
                                            int& ErrorCode) {
  if (Socket->IsOpen()) Socket->CloseConn();
  ErrorCode = 0;
}

void TRelayService::ServerSocketClientRead(TServerSocket*, TPeerConnection* Socket) {
  const int32_t index = Socket->UserValue;
  std::string_view data;  // the socket component's, until its next read
  if (!Guarded(kReadFailed, [&] { data = Socket->ReadPending(); })) {
    return;
  }
  // The read may have closed the connection and freed its slot: test the slot after it.
  if (!IsValidSessionIndex(index) || data.empty() || !Running()) return;
  TUserSession& session = sessions_[static_cast<size_t>(index)];
  if (session.Socket != Socket) return;
  // Into the peer's record and cut there; what it queues goes out at the end of this batch.
  Guarded(kPeerBytesFailed, [&] { engine_->TakePeerBytes(session, data); });
}

void TRelayService::ServerSocketClientWrite(TServerSocket*, TPeerConnection* Socket) {
  // A backlog waits for this connection: push it on now rather than at the next broadcast.
  Guarded(kWriteFailed, [&] {
    if (engine_) engine_->ProcessWritable(Socket->UserValue, Socket->SockHandle());
  });
}

void TRelayService::ArmDispatch() {
  // Work queued by socket events is dispatched at the end of their batch; this tick is for
  // work queued elsewhere, and comes on the next turn of the loop.
  if (!decodeTimer_.isActive()) decodeTimer_.start(0);
}

bool TRelayService::ProcessGone() {
  while (!gone_.empty()) {
    const int index = gone_.front();
    TUserSession& session = sessions_[static_cast<size_t>(index)];
    while (session.Gone && !session.LastWords.empty()) {
      // Taken off before it is handled, so that a failure cannot hand it on twice.
      const std::string data = std::move(session.LastWords.front());
      session.LastWords.erase(session.LastWords.begin());
      if (!Guarded(kPeerBytesFailed, [&] {
            if (engine_) engine_->TakePeerBytes(session, data);
          })) {
        return false;
      }
    }
    gone_.erase(gone_.begin());
    if (session.Gone) ReleaseSlot(index);
  }
  return true;
}

bool TRelayService::ProcessQueuedSends() {
  if (sendQueue_.empty()) return true;
  // The whole queue at once: each peer gets everything it is owed in one gathered send.
  TWorkQueue batch;
  batch.swap(sendQueue_);
  return Guarded(kSendFailed, [&] {
    if (engine_) engine_->SendQueued(batch);
  });
}

void TRelayService::Dispatch() {
  decodeTimer_.stop();
  // Whatever queued this dispatch moved the counters.
  WatchTraffic();
  // A send can find a peer gone and leave its last words; those are handled, and what they
  // queue sent, in another round, a few rounds at most.
  bool failed = false;
  for (int round = 0; round < 4 && (!sendQueue_.empty() || !gone_.empty()); ++round) {
    // Peers that left go once what they sent last has been handled: their disconnect lines
    // come after its log lines.
    const bool received = ProcessGone();
    const bool sent = ProcessQueuedSends();
    if (!received || !sent) {
      failed = true;
      break;
    }
  }
  // What a failure left waits a millisecond; otherwise sleep until data comes.
  if (!sendQueue_.empty() || !gone_.empty()) decodeTimer_.start(failed ? kRetryInterval : 0);
}
