// The broadcast engine: reassembly of each peer's stream, broadcast processing, send path.
// It holds no data of its own; everything it works on is process-wide. Not thread safe:
// it runs on the window's thread, from the dispatch timer and the connection events.
#pragma once

#include <cstddef>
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
// A session whose send backlog would hold more than this is closed: a peer that stops
// reading must not grow the server without limit.
constexpr size_t MaxSendBacklogBytes = 4 * 1024 * 1024;
// ErrorCount from which a session's input is ignored, and the value an overflow sets.
constexpr int32_t MaxSessionErrors = 10;
constexpr int32_t OverflowErrorCount = 99;

class TUserEngine {
 public:
  // Builds the code page's case table now, so that the first broadcast does not pay for it.
  TUserEngine();
  virtual ~TUserEngine() = default;

  // The periodic hook, every 10 ms while the service runs. Nothing to do.
  void Run() {}

  // Cuts one received item into packets and hands each to ProcessUserMessage.
  void ProcessUserPacket(const TSendUserData& item);
  // One complete packet from a session: a broadcast is logged, filtered, re-framed and queued
  // for every live session. Failures are logged here and go no further. Virtual, as is
  // SendToSession, so that tests can watch what reassembly hands on and make a step fail.
  virtual void ProcessUserMessage(TUserSession& session, const TPacketHeader& header,
                                  std::string_view body);
  // header.Length must equal body's length. The packet is built once and its bytes are
  // shared by every queued copy.
  void SendToAll(const TPacketHeader& header, std::string_view body);
  virtual void SendToSession(TUserSession& session, const TSharedBytes& packet);
  void QueueSend(TUserSession& session, const TSharedBytes& packet);

  // Sends one queued packet, after the session's backlog, in pieces of SendBlockSize.
  void ProcessPacket(const TSendUserData& item);
  // The connection of slot sessionIndex, holding handle sockHandle, can take data again: the
  // host calls this from its OnClientWrite handler.
  void ProcessWritable(int32_t sessionIndex, int32_t sockHandle);
};

extern std::unique_ptr<TUserEngine> UserEngine;
