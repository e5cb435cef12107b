// The broadcast engine: reassembly of each peer's stream, broadcast processing, send path.
// It works on what the service hands it when it is made (the table of peers, the send queue,
// the settings in force, the counters, the log) and keeps only its own scratch storage.
// Not thread safe, but in loop: the service calls it from the connection events and its
// dispatch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/LogQueue.h"
#include "common/LogSummary.h"
#include "common/RelayStats.h"
#include "common/ServerConfig.h"
#include "common/Sessions.h"
#include "engine/Packet.h"
#include "engine/WordFilter.h"

// About the most handed to one peer's connection in one turn of the loop (whole packets are
// added to a send until it is reached): one peer with much to take must not keep the others
// waiting, and the rest goes on at its writable event. As much as one read of a peer brings
// in: in a dispatch a peer is owed no more than that unless the peers send faster than the
// relay can read, so the writable event, with its copy of the rest, is kept for peers that do
// not keep up. (A quarter of it sent half of every batch of 32 notices of 4000 bytes through
// the backlog, at a third of the rate.)
constexpr size_t MaxWritePerTurn = 256 * 1024;
// A peer whose receive buffer holds more than this when a read adds to it overflows: from then
// on its input is read and dropped.
constexpr size_t MaxRecvBufferBytes = 20000;
// A session whose send backlog would hold more than this is closed: a peer that stops
// reading must not grow the server without limit.
constexpr size_t MaxSendBacklogBytes = 4 * 1024 * 1024;
// The storage a drained backlog may keep for next time; a peer that has caught up gives back
// what it needed beyond this while it was behind.
constexpr size_t KeptBacklogCapacity = 64 * 1024;

// The bounds above, as one engine applies them. The service keeps these; smaller ones take the
// same paths with less data (the fuzz target's).
struct TPeerBounds {
  size_t WritePerTurn = MaxWritePerTurn;
  size_t RecvBufferBytes = MaxRecvBufferBytes;
  size_t SendBacklogBytes = MaxSendBacklogBytes;
  size_t KeptBacklogBytes = KeptBacklogCapacity;
};

class TRelayEngine {
 public:
  // Works on these for as long as it lives. Builds the code page's case table now, so that the
  // first broadcast does not pay for it.
  TRelayEngine(TUserSessions& sessions, TWorkQueue& sendQueue, const TServerConfig& config,
               TRelayStats& stats, TLogQueue& log);
  virtual ~TRelayEngine() = default;
  TRelayEngine(const TRelayEngine&) = delete;
  TRelayEngine& operator=(const TRelayEngine&) = delete;

  // The bytes of one read from a peer: the overflow rule, then into its record, where they
  // are cut into packets, each handed to ProcessUserMessage at once.
  void TakePeerBytes(TUserSession& session, std::string_view bytes);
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
  // Set before the first read is handed over.
  TPeerBounds Bounds;
  // The filter words in force, prepared with the settings off the loop and handed over whole
  // when they change; null: nothing is filtered.
  std::shared_ptr<const TWordFilter> ChatFilter;
  // header.Length must equal body's length. The packet is built once and its bytes are
  // shared by every queued copy.
  void SendToAll(const TPacketHeader& header, std::string_view body);
  virtual void SendToSession(TUserSession& session, const TSharedBytes& packet);
  void QueueSend(TUserSession& session, const TSharedBytes& packet);

  // The send phase: takes every item of the queue and gives each peer everything it is owed,
  // its backlog first, then its packets in queue order, in one gathered send over the shared
  // packets (repeated while the kernel takes everything, up to Bounds.WritePerTurn). What the
  // connection does not take becomes its backlog, carried on by its writable event; a peer
  // whose backlog would pass Bounds.SendBacklogBytes is closed. Items of a connection that has
  // gone are dropped. The queue is empty afterwards.
  void SendQueued(TWorkQueue& queue);
  // The connection of slot sessionIndex, holding handle sockHandle, can take data again: the
  // service calls this from its OnClientWrite handler.
  void ProcessWritable(int32_t sessionIndex, int32_t sockHandle);

 private:
  // Logs, filters, re-frames and queues one broadcast; origin is empty for a local one.
  void RelayBroadcast(std::string_view origin, const TPacketHeader& header, std::string_view body);
  // One queued copy of the whole packet for every live session.
  void SendPacketToAll(const TSharedBytes& packet);

  // Writes the session's backlog and then packets; keeps what is not taken.
  void SendOwed(TUserSession& session, const std::vector<TSharedBytes>& packets);
  // A peer that has fallen too far behind: its backlog would pass the bound.
  void CloseBehind(TUserSession& session);
  // Small packets owed together, as one: joined once for every peer owed the same ones.
  const std::vector<TSharedBytes>& Joined(const std::vector<TSharedBytes>& packets);

  TUserSessions& sessions_;
  TWorkQueue& sendQueue_;
  const TServerConfig& config_;
  TRelayStats& stats_;
  TLogQueue& log_;

  // Storage reused from one send phase to the next: the packets owed to each slot, the slots
  // in the order their first item came, and the pieces of one gathered send.
  std::array<std::vector<TSharedBytes>, MAX_SESSIONS> owed_;
  std::vector<int> owedOrder_;
  std::vector<std::string_view> pieces_;
  // The packets last joined, and what joining them gave, for the send phase under way.
  std::vector<TSharedBytes> joinedFrom_;
  std::vector<TSharedBytes> joined_;
};
