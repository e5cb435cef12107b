// The record of one peer, the table of them, and the send queue's items. The service owns one
// table and one queue and hands them to the engine. Not thread safe, but in loop.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteBuffer.h"

class TPeerConnection;

constexpr int MAX_SESSIONS = 100;
// The bytes of a name a packet's header can carry.
constexpr size_t kPeerNameCapacity = 20;

// Bytes shared by every queued copy of one outgoing packet.
using TSharedBytes = std::shared_ptr<const std::string>;
inline TSharedBytes MakeSharedBytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// Everything about one peer, in its slot of the table. `Used` alone decides whether the slot is
// free; a slot emptied (ResetSession) holds nothing of its last peer.
struct TUserSession {
  bool Used = false;
  TPeerConnection* Socket = nullptr;  // not owned: the socket component owns its connections
  // The connection's identity, never reused in a run: work made for a peer that has gone is
  // told from the next peer's in the same slot by it.
  int32_t SockHandle = -1;
  std::string RemoteAddr;
  int RemotePort = 0;
  int64_t ConnectedAt = 0;  // milliseconds since the epoch
  // The name its last broadcast carried (GBK, the bytes in use), for the status page; Named
  // once it has sent one.
  bool Named = false;
  uint8_t NameLength = 0;
  std::array<char, kPeerNameCapacity> Name{};
  TByteBuffer RecvBuffer;   // received bytes not yet cut into whole packets
  TByteBuffer SendBacklog;  // outgoing bytes the connection has not taken yet
  // Its unfinished input passed the bound: whatever it sends from now on is read and dropped.
  bool Overflowed = false;
  // The connection has closed while what it sent last still waits: the slot holds on, without
  // a Socket, until the next dispatch has handled LastWords; then it is emptied.
  bool Gone = false;
  std::vector<std::string> LastWords;  // one entry a read, as they came
};

using TUserSessions = std::array<TUserSession, MAX_SESSIONS>;

// Puts one slot, or every slot, into the reset state; closes nothing.
void ResetSession(TUserSession& session);
void ResetSessions(TUserSessions& sessions);
inline bool IsValidSessionIndex(int32_t index) {
  return index >= 0 && index < MAX_SESSIONS;
}
// Slots whose Used is set.
int CountUsedSessions(const TUserSessions& sessions);

// One packet queued for one peer: the slot, the connection it was made for, and the bytes,
// shared with the copies queued for the other peers.
struct TSendUserData {
  int32_t SessionIndex = -1;
  int32_t SockHandle = -1;
  TSharedBytes Data;

  std::string_view Bytes() const { return Data ? std::string_view(*Data) : std::string_view(); }
};

// First in, first out; the queue owns its items until the send phase takes them.
using TWorkQueue = std::deque<TSendUserData>;
