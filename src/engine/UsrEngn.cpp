#include "UsrEngn.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "CodePage.h"
#include "ServerSocket.h"

std::unique_ptr<TUserEngine> UserEngine;

namespace {

// Storage a drained backlog may keep for next time.
constexpr size_t kKeptBacklogCapacity = 64 * 1024;

const std::string& BroadcastLogHead() {
  static const std::string head = Gbk("[广播-");
  return head;
}

enum class TWriteEnd {
  Done,     // every byte taken
  Stopped,  // the connection took less: would block, or a partial send
  Closed,   // no open connection, the slot still ours
  Gone,     // the slot was reset while a write ran
};

// Hands bytes to the session's connection in pieces of at most SendBlockSize, until one is
// not taken whole. taken counts the bytes the connection accepted.
TWriteEnd WritePieces(TUserSession& session, std::string_view bytes, size_t& taken) {
  TCustomWinSocket* const socket = session.Socket;
  const int32_t handle = session.SockHandle;
  taken = 0;
  while (taken < bytes.size()) {
    if (socket == nullptr || !socket->IsOpen()) return TWriteEnd::Closed;
    const size_t piece = std::min<size_t>(SendBlockSize, bytes.size() - taken);
    const int n = socket->WriteBytes(bytes.substr(taken, piece));
    // A failed send closes the connection inside the call, and its disconnect handler
    // resets the slot, which may then be anyone's.
    if (session.SockHandle != handle || session.Socket != socket) return TWriteEnd::Gone;
    if (n > 0) taken += std::min(static_cast<size_t>(n), piece);
    if (n < 0 || static_cast<size_t>(n) < piece) return TWriteEnd::Stopped;
  }
  return TWriteEnd::Done;
}

TWriteEnd WriteBacklog(TUserSession& session, TByteBuffer& pending) {
  size_t taken = 0;
  const TWriteEnd end = WritePieces(session, pending.View(), taken);
  pending.Retrieve(taken);
  return end;
}

// A peer that has fallen too far behind: its backlog would pass the bound. The disconnect
// handler runs inside the close and resets the slot: touch nothing after it.
void CloseBehind(TUserSession& session) {
  if (session.Socket != nullptr) session.Socket->CloseConn();
}

// Puts what is left back into the slot's backlog, asking for the writable event while
// something waits.
void KeepBacklog(TUserSession& session, TByteBuffer& pending, TWriteEnd end, bool wasWaiting) {
  // Gone: the bytes belonged to a connection that has left. Closed: nothing can be sent,
  // so everything pending is dropped; the slot's backlog is already empty.
  if (end == TWriteEnd::Gone || end == TWriteEnd::Closed) return;
  TCustomWinSocket* const socket = session.Socket;
  if (socket == nullptr) return;  // nothing was pending
  std::swap(pending, session.SendBacklog);
  if (!session.SendBacklog.Empty()) {
    socket->NotifyWhenWritable(true);
    return;
  }
  // A peer that has caught up gives back what it needed while it was behind.
  if (session.SendBacklog.Capacity() > kKeptBacklogCapacity) session.SendBacklog.Clear();
  if (wasWaiting) socket->NotifyWhenWritable(false);
}

}  // namespace

TUserEngine::TUserEngine() {
  std::string fullWidthA = "\xA3\xE1";
  CodePage::UpperInPlace(fullWidthA);
  BroadcastLogHead();
}

void TUserEngine::ProcessUserPacket(const TSendUserData& item) {
  if (!IsValidSessionIndex(item.SessionIndex)) return;
  TUserSession& session = UserSessions[static_cast<size_t>(item.SessionIndex)];
  if (item.SockHandle != session.SockHandle) return;
  if (session.ErrorCount >= MaxSessionErrors) return;
  TByteBuffer& buffer = session.RecvBuffer;
  if (buffer.ReadableBytes() > MaxRecvBufferBytes) {
    buffer.Clear();
    session.ErrorCount = OverflowErrorCount;
    return;
  }
  buffer.Append(item.Bytes());
  while (const size_t size = WholePacketSize(buffer.View())) {
    const TPacketHeader header = TPacketHeader::Decode(buffer.Peek());
    const std::string_view body(buffer.Peek() + TPacketHeader::Size, header.Length);
    // Taken off before it is handled, so that a failure cannot hand it on twice. Retrieve
    // moves only the read index, so body stays valid: nothing appends to this buffer while
    // a message is handled.
    buffer.Retrieve(size);
    ProcessUserMessage(session, header, body);
  }
  buffer.Compact();
}

void TUserEngine::ProcessUserMessage(TUserSession& /*sender: served like everyone*/,
                                     const TPacketHeader& header, std::string_view body) {
  if (header.Ident != IdentBroadcast) return;
  // Without a whole prefix there is nothing sound to pass on.
  if (body.size() < BroadcastPrefixSize) return;
  try {
    const std::string_view prefix = body.substr(0, BroadcastPrefixSize);
    std::string text(body.substr(BroadcastPrefixSize));
    if (ServerConfig.LogShowMsg) {
      const std::string name = header.NameText();
      std::string line;
      line.reserve(BroadcastLogHead().size() + name.size() + 1 + text.size());
      line.append(BroadcastLogHead()).append(name).append("]").append(text);
      AddLogMsg(line);
    }
    FilterText(text, ServerConfig.ChatFilterList);
    // Filtering can lengthen the text past what Length can say; the notice is cut rather
    // than lost, and never inside a character.
    text.resize(CodePage::CharBoundaryWithin(text, MaxBodyLength - OutboundTextOffset));

    std::string outBody(OutboundTextOffset + text.size(), '\0');
    TShowSettings::FromConfig(ServerConfig).Encode(outBody.data());
    prefix.copy(outBody.data() + TShowSettings::Size, prefix.size());
    text.copy(outBody.data() + OutboundTextOffset, text.size());
    TPacketHeader outHeader = header;
    outHeader.Length = static_cast<uint16_t>(outBody.size());
    SendToAll(outHeader, outBody);
  } catch (const std::exception& e) {
    AddLogMsg("[Exception] TUserEngine::ProcessUserMessage");
    AddLogMsg(e.what());
  }
}

void TUserEngine::SendToAll(const TPacketHeader& header, std::string_view body) {
  std::string bytes(TPacketHeader::Size + body.size(), '\0');
  header.Encode(bytes.data());
  body.copy(bytes.data() + TPacketHeader::Size, body.size());
  const TSharedBytes packet = MakeSharedBytes(std::move(bytes));
  for (TUserSession& session : UserSessions) {
    if (session.Used) SendToSession(session, packet);
  }
}

void TUserEngine::SendToSession(TUserSession& session, const TSharedBytes& packet) {
  QueueSend(session, packet);
}

void TUserEngine::QueueSend(TUserSession& session, const TSharedBytes& packet) {
  if (session.Socket == nullptr || !packet || packet->empty()) return;
  const int32_t index = session.Socket->UserValue;
  if (!IsValidSessionIndex(index)) return;
  SendQueue.push_back(TSendUserData{index, session.SockHandle, packet});
}

void TUserEngine::ProcessPacket(const TSendUserData& item) {
  if (!IsValidSessionIndex(item.SessionIndex)) return;
  TUserSession& session = UserSessions[static_cast<size_t>(item.SessionIndex)];
  if (item.SockHandle != session.SockHandle) return;
  // The backlog is held outside the slot while it is written, so that a disconnect inside a
  // write can neither free the bytes being written nor be handed what is left of them.
  TByteBuffer pending;
  std::swap(pending, session.SendBacklog);
  const bool wasWaiting = !pending.Empty();
  TWriteEnd end;
  if (wasWaiting) {
    if (pending.ReadableBytes() + item.Bytes().size() > MaxSendBacklogBytes) {
      CloseBehind(session);
      return;
    }
    pending.Append(item.Bytes(), MaxSendBacklogBytes);
    end = WriteBacklog(session, pending);
  } else {
    // Written straight from the shared packet; only what is not taken is copied.
    size_t taken = 0;
    end = WritePieces(session, item.Bytes(), taken);
    if (end == TWriteEnd::Stopped) pending.Append(item.Bytes().substr(taken), MaxSendBacklogBytes);
  }
  KeepBacklog(session, pending, end, wasWaiting);
}

void TUserEngine::ProcessWritable(int32_t sessionIndex, int32_t sockHandle) {
  if (!IsValidSessionIndex(sessionIndex)) return;
  TUserSession& session = UserSessions[static_cast<size_t>(sessionIndex)];
  if (sockHandle != session.SockHandle) return;
  TByteBuffer pending;
  std::swap(pending, session.SendBacklog);
  const TWriteEnd end = pending.Empty() ? TWriteEnd::Done : WriteBacklog(session, pending);
  KeepBacklog(session, pending, end, /*wasWaiting=*/true);
}
