// The table of peer sessions and the two work queues between the socket events and the
// engine. Not thread safe: everything here runs on the window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "ByteBuffer.h"

class TCustomWinSocket;

constexpr int MAX_SESSIONS = 100;

// One peer slot. `Used` alone decides whether the slot is free.
struct TUserSession {
  bool Used = false;
  TCustomWinSocket* Socket = nullptr;  // not owned: the socket component owns its connections
  int32_t SockHandle = -1;
  std::string RemoteAddr;
  int32_t Reserved = 0;
  int32_t ErrorCount = 0;
  TByteBuffer RecvBuffer;   // received bytes not yet cut into whole packets
  TByteBuffer SendBacklog;  // outgoing bytes the connection has not taken yet
  int RemotePort = 0;
  // The connection has closed while what it sent last still waits to be handled: the slot
  // holds on (without a Socket) until the next dispatch has handled it.
  bool Gone = false;
};

extern std::array<TUserSession, MAX_SESSIONS> UserSessions;

// Puts all slots into the reset state; closes nothing and leaves the queues alone.
void ResetSessions();
// Puts one slot into the reset state.
void ResetSession(TUserSession& session);
// Index of a slot of UserSessions.
inline int SessionIndexOf(const TUserSession& session) {
  return static_cast<int>(&session - UserSessions.data());
}
inline bool IsValidSessionIndex(int32_t index) {
  return index >= 0 && index < MAX_SESSIONS;
}

// Number of slots whose Used is set.
int CountUsedSessions();

// Bytes shared by every queued copy of one outgoing packet.
using TSharedBytes = std::shared_ptr<const std::string>;
inline TSharedBytes MakeSharedBytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// One work item. In RecvQueue: the bytes one read event delivered. In SendQueue: one
// complete outgoing packet, shared with the copies queued for the other peers.
struct TSendUserData {
  int32_t SessionIndex = -1;
  int32_t SockHandle = -1;
  TSharedBytes Data;

  std::string_view Bytes() const { return Data ? std::string_view(*Data) : std::string_view(); }
};

// First in, first out; the queue owns its items until the dispatch takes one.
using TWorkQueue = std::deque<TSendUserData>;

extern TWorkQueue RecvQueue;
extern TWorkQueue SendQueue;
