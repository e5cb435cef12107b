// The broadcast engine: reassembly of each peer's stream, broadcast processing, send path.
// It holds no data of its own; everything it works on is process-wide. Not thread safe:
// it runs on the window's thread, from the dispatch timer and the connection events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LogSummary.h"
#include "Packet.h"
#include "Share.h"
#include "WordFilter.h"

// Once the largest piece handed to a connection in one send, and no longer a cap: a peer is
// handed everything it is owed in one gathered send (up to MaxWritePerTurn). How many bytes one
// send hands the kernel is invisible on a TCP stream, while the cost is not: with 1000-byte
// pieces and no delay, every piece was a segment and a system call of its own, and fan-out to
// 100 peers ran at a tenth of what the machine can do (130 k deliveries/s against 1.07 M for a
// Redis server doing the same job; 4000-byte notices to 10 peers: 22.9 k against 247 k).
constexpr int32_t SendBlockSize = 1000;
// About the most handed to one peer's connection in one turn of the loop (whole packets are
// added to a send until it is reached): one peer with much to take must not keep the others
// waiting, and the rest goes on at its writable event. As much as one read of a peer brings
// in: in a dispatch a peer is owed no more than that unless the peers send faster than the
// relay can read, so the writable event, with its copy of the rest, is kept for peers that do
// not keep up. (A quarter of it, 64 KiB, sent half of every batch of 32 notices of 4000 bytes
// through the backlog: 88 k deliveries/s against a Redis server's 258 k.)
constexpr size_t MaxWritePerTurn = 256 * 1024;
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
  // A broadcast from another relay of the cluster, named origin: the same path as a local
  // one, its log line naming the relay too.
  void ProcessRemoteBroadcast(std::string_view origin, const TPacketHeader& header,
                              std::string_view body);
  // Where the lines that can come in storms go (a peer muted for its input): summed up by the
  // service, or straight to the log when null.
  TLogSummary* RepeatedLines = nullptr;
  // Each broadcast a peer sends, as received (Ident 1, a whole prefix), before the filter and
  // the display block: the cluster link passes it on to the other relays. Must not throw.
  std::function<void(const TPacketHeader& header, std::string_view body)> OnLocalBroadcast;
  // The filter words in force, prepared with the settings off the loop and handed over whole
  // when they change; null: nothing is filtered.
  std::shared_ptr<const TWordFilter> ChatFilter;
  // header.Length must equal body's length. The packet is built once and its bytes are
  // shared by every queued copy.
  void SendToAll(const TPacketHeader& header, std::string_view body);
  virtual void SendToSession(TUserSession& session, const TSharedBytes& packet);
  void QueueSend(TUserSession& session, const TSharedBytes& packet);

  // Sends one queued packet, after the session's backlog: a send phase of one item.
  void ProcessPacket(const TSendUserData& item);
  // The send phase: takes every item of the queue and gives each peer everything it is owed,
  // its backlog first, then its packets in queue order, in one gathered send over the shared
  // packets (repeated while the kernel takes everything, up to MaxWritePerTurn). What the
  // connection does not take becomes its backlog, carried on by its writable event; a peer
  // whose backlog would pass MaxSendBacklogBytes is closed. Items of a connection that has
  // gone are dropped. The queue is empty afterwards.
  void ProcessPackets(TWorkQueue& queue);
  // The connection of slot sessionIndex, holding handle sockHandle, can take data again: the
  // host calls this from its OnClientWrite handler.
  void ProcessWritable(int32_t sessionIndex, int32_t sockHandle);

 private:
  // Logs, filters, re-frames and queues one broadcast; origin is empty for a local one.
  void RelayBroadcast(std::string_view origin, const TPacketHeader& header, std::string_view body);

  // Writes the session's backlog and then packets; keeps what is not taken.
  void SendOwed(TUserSession& session, const std::vector<TSharedBytes>& packets);

  // Storage reused from one send phase to the next: the packets owed to each slot, the slots
  // in the order their first item came, and the pieces of one gathered send.
  std::array<std::vector<TSharedBytes>, MAX_SESSIONS> owed_;
  std::vector<int> owedOrder_;
  std::vector<std::string_view> pieces_;
};

extern std::unique_ptr<TUserEngine> UserEngine;
