// Counters of what the relay has done since the program started, for the status page. Plain
// counters: the service owns them; they are raised on the loop's thread only, where the status
// page's snapshot reads them too.
#pragma once

#include <cstdint>

struct TRelayStats {
  uint64_t BroadcastsIn = 0;   // well-formed broadcasts received
  uint64_t BroadcastsOut = 0;  // broadcasts relayed, each once whatever the number of peers
  uint64_t Deliveries = 0;     // copies queued for peers
  uint64_t BytesIn = 0;        // bytes read from peers
  uint64_t BytesOut = 0;       // bytes of the copies queued for peers
  uint64_t WordsReplaced = 0;  // banned words replaced by "**"
  uint64_t Refused = 0;        // connections refused: not on the whitelist, or not ready
  uint64_t Kicked = 0;         // connections closed because every slot was taken
  uint64_t TurnedAway = 0;     // connections closed at once: the process had no descriptor left
  uint64_t RecvOverflows = 0;  // peers whose unfinished input passed the bound
  uint64_t BacklogClosed = 0;  // peers closed because their send backlog passed the bound
  uint64_t Reloads = 0;        // settings reloads that took effect
};
