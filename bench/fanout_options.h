// The fan-out load's command line, and the JSON line that reports a run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "fanout_text.h"
#include "histogram.h"

namespace fanout {

enum class Target { Relay, Redis, Nats };

struct Options {
  Target target = Target::Relay;
  std::string host = "127.0.0.1";
  int port = 0;
  int publishPort = 0;  // relay: the publishers' relay, when not the receivers' own
  int peers = 100;
  int publishers = 1;
  int size = 64;
  TextKind text = TextKind::Hex;
  int window = 32;
  double rate = 0;  // messages per second; 0: as fast as the window allows
  double seconds = 5;
  double warmup = 1;
  double drain = 2;
  double setupTimeout = 10;
  // A message still short of deliveries after this long leaves the window (its missing
  // deliveries end up as lost), so one loss does not stall a max-rate run.
  double msgTimeout = 1;
  double stall = 3;  // no delivery for this long while messages are due ends the run
  // Max rate only: a pause after each message leaves the window; with a window of 1 this
  // measures broadcasts one at a time, none queued behind another.
  double gap = 0;
  double idle = 0;  // > 0: connect, set up, then only measure the server's idle CPU
  pid_t serverPid = 0;
  std::string label = "run";
  std::string scenario = "-";
  std::string channel = "zv-fanout";
};

const char* TargetName(Target t);

bool ParseNumber(const char* s, double lo, double hi, double* out);
// Prints why and the usage to stderr; returns the exit status for it.
int Usage(const char* why);
// Fills o from the command line; 0, or the exit status of a wrong command line.
int ParseOptions(int argc, char** argv, Options* o);

// What a run measured.
struct TResults {
  double seconds = 0;       // the measured phase
  uint64_t messages = 0;    // sent in the measured phase
  uint64_t deliveries = 0;  // received in the measured phase
  uint64_t lost = 0;        // deliveries of measured messages that never came
  uint64_t malformed = 0, disconnects = 0, expired = 0, unsent = 0;
  THistogram latency;    // each delivery of a measured message
  THistogram firstPeer;  // a measured message's first delivery
  THistogram allPeers;   // a measured message's last delivery
  double serverCpuPct = -1, loadCpuPct = -1;
  bool stalled = false;
};

// One JSON line on standard output.
void PrintReport(const Options& o, const TResults& r, const std::string& error);

}  // namespace fanout
