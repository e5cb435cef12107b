#include "engine/RelayEngine.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/RepeatedLines.h"
#include "platform/CodePage.h"
#include "platform/ServerSocket.h"
#include "common/LogLine.h"

namespace {

const std::string& BroadcastLogHead() {
  static const std::string head = Gbk("[广播-");
  return head;
}

// True while the slot still belongs to the connection a write began with: a failed send closes
// the connection inside the call, and its disconnect handler resets the slot.
bool StillOwnedBy(const TUserSession& session, const TPeerConnection* socket, int32_t handle) {
  return session.Socket == socket && session.SockHandle == handle;
}

}  // namespace

TRelayEngine::TRelayEngine(TUserSessions& sessions, TWorkQueue& sendQueue,
                           const TServerConfig& config, TRelayStats& stats, TLogQueue& log)
    : sessions_(sessions), sendQueue_(sendQueue), config_(config), stats_(stats), log_(log) {
  std::string fullWidthA = "\xA3\xE1";
  CodePage::UpperInPlace(fullWidthA);
  BroadcastLogHead();
}

void TRelayEngine::TakePeerBytes(TUserSession& session, std::string_view bytes) {
  if (session.Overflowed) return;
  stats_.BytesIn += bytes.size();
  TByteBuffer& buffer = session.RecvBuffer;
  if (buffer.ReadableBytes() > Bounds.RecvBufferBytes) {
    ++stats_.RecvOverflows;
    buffer.Clear();
    session.Overflowed = true;
    // Said once: from now on this peer's input returns above, before it gets here.
    const std::string line = MutedLine(session.RemoteAddr, session.RemotePort);
    if (RepeatedLines) {
      LogRepeated(*RepeatedLines, TRepeatedLine::Muted, session.RemoteAddr, line);
    } else {
      log_.AddLogMsg(line);
    }
    return;
  }
  if (buffer.Empty()) {
    // The usual case, whole packets in one read: cut straight from the bytes read, and only
    // what does not make a whole packet is kept.
    try {
      while (const size_t size = WholePacketSize(bytes)) {
        const TPacketHeader header = TPacketHeader::Decode(bytes.data());
        const std::string_view body = bytes.substr(TPacketHeader::Size, header.Length);
        // Taken off before it is handled, so that a failure cannot hand it on twice.
        bytes.remove_prefix(size);
        ProcessUserMessage(session, header, body);
      }
    } catch (...) {
      buffer.Append(bytes);
      throw;
    }
    buffer.Append(bytes);
    return;
  }
  buffer.Append(bytes);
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

void TRelayEngine::ProcessUserMessage(TUserSession& sender, const TPacketHeader& header,
                                      std::string_view body) {
  if (header.Ident != IdentBroadcast) return;
  // Without a whole prefix there is nothing sound to pass on.
  if (body.size() < BroadcastPrefixSize) return;
  ++stats_.BroadcastsIn;
  // The sender is served like everyone; its record keeps the name it goes by, for the page.
  static_assert(TPacketHeader::NameCapacity == kPeerNameCapacity);
  sender.Named = true;
  sender.NameLength = static_cast<uint8_t>(std::min<size_t>(header.NameLength, kPeerNameCapacity));
  sender.Name = header.Name;
  if (OnLocalBroadcast) OnLocalBroadcast(header, body);
  RelayBroadcast({}, header, body);
}

void TRelayEngine::ProcessRemoteBroadcast(std::string_view origin, const TPacketHeader& header,
                                          std::string_view body) {
  if (header.Ident != IdentBroadcast || body.size() < BroadcastPrefixSize) return;
  RelayBroadcast(origin, header, body);
}

void TRelayEngine::RelayBroadcast(std::string_view origin, const TPacketHeader& header,
                                  std::string_view body) {
  try {
    const std::string_view prefix = body.substr(0, BroadcastPrefixSize);
    std::string_view text = body.substr(BroadcastPrefixSize);
    if (config_.LogShowMsg) {
      const std::string name = header.NameText();
      std::string line;
      line.reserve(BroadcastLogHead().size() + origin.size() + 1 + name.size() + 1 + text.size());
      line.append(BroadcastLogHead());
      if (!origin.empty()) {
        AppendShowingLoneLeadByte(line, origin);
        line.append("/");
      }
      AppendShowingLoneLeadByte(line, name);
      line.append("]").append(text);
      log_.AddLogMsg(line);
    }
    // A text with no word in it, most of them, goes out as it came, copied once: into the packet.
    std::string filtered;
    if (ChatFilter) {
      const size_t replaced = ChatFilter->Apply(text, filtered);
      stats_.WordsReplaced += replaced;
      if (replaced != 0) text = filtered;
    }
    // Filtering can lengthen the text past what Length can say; the notice is cut rather
    // than lost, and never inside a character.
    text = text.substr(0, CodePage::CharBoundaryWithin(text, MaxBodyLength - OutboundTextOffset));

    TPacketHeader outHeader = header;
    outHeader.Length = static_cast<uint16_t>(OutboundTextOffset + text.size());
    std::string bytes;
    bytes.reserve(TPacketHeader::Size + outHeader.Length);
    bytes.resize(TPacketHeader::Size + TShowSettings::Size);
    outHeader.Encode(bytes.data());
    TShowSettings::FromConfig(config_).Encode(bytes.data() + TPacketHeader::Size);
    bytes.append(prefix).append(text);
    SendPacketToAll(MakeSharedBytes(std::move(bytes)));
    ++stats_.BroadcastsOut;
  } catch (const std::exception& e) {
    // The tag as operators' tools have always matched it, old name and all.
    log_.AddLogMsg("[Exception] TUserEngine::ProcessUserMessage");
    log_.AddLogMsg(e.what());
  }
}

void TRelayEngine::SendToAll(const TPacketHeader& header, std::string_view body) {
  std::string bytes;
  bytes.reserve(TPacketHeader::Size + body.size());
  bytes.resize(TPacketHeader::Size);
  header.Encode(bytes.data());
  bytes.append(body);
  SendPacketToAll(MakeSharedBytes(std::move(bytes)));
}

void TRelayEngine::SendPacketToAll(const TSharedBytes& packet) {
  for (TUserSession& session : sessions_) {
    if (session.Used) SendToSession(session, packet);
  }
}

void TRelayEngine::SendToSession(TUserSession& session, const TSharedBytes& packet) {
  QueueSend(session, packet);
}

void TRelayEngine::QueueSend(TUserSession& session, const TSharedBytes& packet) {
  if (session.Socket == nullptr || !packet || packet->empty()) return;
  const int32_t index = session.Socket->UserValue;
  if (!IsValidSessionIndex(index)) return;
  sendQueue_.push_back(TSendUserData{index, session.SockHandle, packet});
  // Counted as queued: the copy the peer is owed, whether its connection takes it now or later.
  ++stats_.Deliveries;
  stats_.BytesOut += packet->size();
}

void TRelayEngine::SendQueued(TWorkQueue& queue) {
  owedOrder_.clear();
  for (TSendUserData& item : queue) {
    if (!IsValidSessionIndex(item.SessionIndex) || !item.Data || item.Data->empty()) continue;
    const TUserSession& session = sessions_[static_cast<size_t>(item.SessionIndex)];
    // The connection it was queued for has gone; the slot may serve someone else now.
    if (item.SockHandle != session.SockHandle) continue;
    std::vector<TSharedBytes>& owed = owed_[static_cast<size_t>(item.SessionIndex)];
    if (owed.empty()) owedOrder_.push_back(item.SessionIndex);
    owed.push_back(std::move(item.Data));
  }
  queue.clear();
  for (const int index : owedOrder_) {
    std::vector<TSharedBytes>& owed = owed_[static_cast<size_t>(index)];
    SendOwed(sessions_[static_cast<size_t>(index)], Joined(owed));
    owed.clear();
  }
  joinedFrom_.clear();
  joined_.clear();
}

const std::vector<TSharedBytes>& TRelayEngine::Joined(const std::vector<TSharedBytes>& packets) {
  // Bigger ones gain nothing from a copy: the kernel's own copy is most of their cost.
  constexpr size_t kJoinAtMost = 16 * 1024;
  if (packets.size() < 2) return packets;
  if (packets == joinedFrom_) return joined_;  // the same packets, in the same order
  size_t total = 0;
  for (const TSharedBytes& p : packets) total += p->size();
  if (total > kJoinAtMost) return packets;
  // Every peer is mostly owed the same broadcasts: the kernel then takes one piece from each
  // send, not one for every broadcast.
  std::string bytes;
  bytes.reserve(total);
  for (const TSharedBytes& p : packets) bytes.append(*p);
  joinedFrom_ = packets;
  joined_.assign(1, MakeSharedBytes(std::move(bytes)));
  return joined_;
}

void TRelayEngine::SendOwed(TUserSession& session, const std::vector<TSharedBytes>& packets) {
  TPeerConnection* const socket = session.Socket;
  const int32_t handle = session.SockHandle;
  TByteBuffer& backlog = session.SendBacklog;
  if (socket == nullptr || !socket->IsOpen()) {
    // No connection to take it: what was owed goes with it.
    backlog.Clear();
    return;
  }
  size_t owedBytes = 0;
  for (const TSharedBytes& p : packets) owedBytes += p->size();
  if (!backlog.Empty()) {
    // It waits for its writable event already, which carries the backlog on: the kernel has
    // no room, and a send would only be refused.
    if (backlog.ReadableBytes() + owedBytes > Bounds.SendBacklogBytes) {
      CloseBehind(session);
      return;
    }
    for (const TSharedBytes& p : packets) backlog.Append(*p, Bounds.SendBacklogBytes);
    return;
  }

  // Straight from the shared packets: the pieces of each send are views into them.
  size_t next = 0;    // the first packet not wholly taken
  size_t offset = 0;  // bytes of it taken
  size_t budget = Bounds.WritePerTurn;
  size_t sent = 0;
  while (next < packets.size() && budget > 0) {
    pieces_.clear();
    size_t offered = 0;
    for (size_t i = next;
         i < packets.size() && pieces_.size() < kMostPiecesAtOnce && offered < budget; ++i) {
      std::string_view piece(*packets[i]);
      if (i == next) piece.remove_prefix(offset);
      pieces_.push_back(piece);
      offered += piece.size();
    }
    const int taken = socket->WriteGather(pieces_.data(), pieces_.size());
    if (!StillOwnedBy(session, socket, handle)) return;
    if (taken <= 0) break;
    budget -= std::min(budget, static_cast<size_t>(taken));
    sent += static_cast<size_t>(taken);
    for (size_t left = static_cast<size_t>(taken); left > 0;) {
      const size_t rest = packets[next]->size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
    if (static_cast<size_t>(taken) < offered) break;
  }
  if (next == packets.size()) return;

  // What the connection did not take waits for its writable event; only that tail is copied.
  if (owedBytes - sent > Bounds.SendBacklogBytes) {
    CloseBehind(session);
    return;
  }
  backlog.Append(std::string_view(*packets[next]).substr(offset), Bounds.SendBacklogBytes);
  for (size_t i = next + 1; i < packets.size(); ++i) {
    backlog.Append(*packets[i], Bounds.SendBacklogBytes);
  }
  socket->NotifyWhenWritable(true);
}

// The disconnect handler runs inside the close and empties or marks the slot: touch nothing
// after it.
void TRelayEngine::CloseBehind(TUserSession& session) {
  ++stats_.BacklogClosed;
  if (session.Socket != nullptr) session.Socket->CloseConn();
}

void TRelayEngine::ProcessWritable(int32_t sessionIndex, int32_t sockHandle) {
  if (!IsValidSessionIndex(sessionIndex)) return;
  TUserSession& session = sessions_[static_cast<size_t>(sessionIndex)];
  if (sockHandle != session.SockHandle) return;
  TPeerConnection* const socket = session.Socket;
  TByteBuffer& backlog = session.SendBacklog;
  if (socket == nullptr || backlog.Empty()) return;
  const std::string_view piece = backlog.View().substr(0, Bounds.WritePerTurn);
  const int taken = socket->WriteBytes(piece);
  if (!StillOwnedBy(session, socket, sockHandle)) return;
  if (taken > 0) backlog.Retrieve(static_cast<size_t>(taken));
  if (!backlog.Empty()) {
    socket->NotifyWhenWritable(true);
    return;
  }
  // A peer that has caught up gives back what it needed while it was behind.
  if (backlog.Capacity() > Bounds.KeptBacklogBytes) backlog.Clear();
}
