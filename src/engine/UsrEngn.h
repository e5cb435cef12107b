// The broadcast engine: reassembly of each peer's stream, broadcast processing, send path.
// It holds no data of its own; everything it works on is process-wide. Not thread safe:
// it runs on the window's thread, from the dispatch timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Packet.h"
#include "Share.h"
#include "WordFilter.h"

// The largest piece handed to a connection in one send.
constexpr int32_t SendBlockSize = 1000;
// A session whose receive buffer holds more than this before new data is appended overflows.
constexpr size_t MaxRecvBufferBytes = 20000;

class TUserEngine {
 public:
  // The periodic hook, every 10 ms while the service runs. Nothing to do.
  void Run() {}

  // Cuts one received item into packets and hands each to ProcessUserMessage.
  void ProcessUserPacket(const TSendUserData& item);
  // One complete packet from a session: a broadcast is logged, filtered, re-framed and queued
  // for every live session.
  void ProcessUserMessage(TUserSession& session, const TPacketHeader& header,
                          std::string_view body);
  void SendToAll(const TPacketHeader& header, std::string_view body);
  void SendToSession(TUserSession& session, const TPacketHeader& header, std::string_view body);
  void QueueSend(TUserSession& session, const TSharedBytes& packet);

  // Sends one queued packet, after the session's backlog, in pieces of SendBlockSize.
  void ProcessPacket(const TSendUserData& item);
};

extern std::unique_ptr<TUserEngine> UserEngine;
