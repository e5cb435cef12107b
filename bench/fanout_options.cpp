/*
 * Turns the load generator's argument list into a checked Options, and a finished run into one
 * JSON line on standard output. ParseOptions walks the arguments in pairs, overwrites the defaults
 * already in the caller's Options, and checks combinations only after the last pair, so options
 * may come in any order. A wrong command line ends in Usage, which writes to stderr and leaves
 * standard output to the report. PrintReport takes the same Options again beside the results, so
 * the line carries settings together with figures.
 */
#include "fanout_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/Packet.h"
#include "fanout_text.h"

namespace fanout {

namespace {

// Returns s with its surrounding quotes, so the caller's format must not add its own. Bytes from
// 0x20 up, other than the quote and the backslash, pass through unchanged.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const char* TargetName(Target t) {
  switch (t) {
    case Target::Relay:
      return "relay";
    case Target::Redis:
      return "redis";
    case Target::Nats:
      return "nats";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Accepts s only when strtod uses it up to its last character, so "5s" and an empty string fail,
// while "1e3" is 1000. *out is written on success only.
bool ParseNumber(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  // The range test is negated as a whole so that NaN, which strtod can return, is refused: it
  // compares false with both bounds, and v < lo || v > hi would let it through.
  if (errno != 0 || end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

int Usage(const char* why) {
  std::fprintf(
      stderr,
      "fanout_load: %s\n"
      "usage: fanout_load --target relay|redis|nats --port P [--publish-port Q] [--host ADDR]\n"
      "         [--peers N]\n"
      "         [--publishers P] [--size BYTES] [--text hex|gbk]\n"
      "         [--window W | --rate MSGS_PER_S]\n"
      "         [--seconds S] [--warmup S] [--drain S] [--setup-timeout S]\n"
      "         [--msg-timeout S] [--stall S] [--gap S] [--idle S] [--server-pid PID]\n"
      "         [--label TEXT] [--scenario TEXT] [--channel NAME]\n"
      "       fanout_load --free-port LO HI\n",
      why);
  return 2;
}

int ParseOptions(int argc, char** argv, Options* out) {
  Options& o = *out;
  bool havePort = false;
  // Names stand at odd indexes, each followed by its value. A name in last place is refused before
  // argv[i + 1] is used as a value, and a repeated option overwrites the earlier one.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view k = argv[i];
    if (i + 1 >= argc) return Usage(("no value for " + std::string(k)).c_str());
    const char* v = argv[i + 1];
    double d = 0;
    // Returns the value itself, so it has no way to hand a status to ParseOptions' caller and ends
    // the process instead. Both bounds are allowed; the integer options then drop a fraction, so
    // 8.7 becomes 8.
    auto number = [&](double lo, double hi) {
      if (!ParseNumber(v, lo, hi, &d)) {
        Usage((std::string(k) + " out of range").c_str());
        std::exit(2);
      }
      return d;
    };
    // The limit counts bytes, not characters, and an empty value passes.
    auto text = [&](size_t max) {
      if (std::strlen(v) > max) {
        Usage((std::string(k) + " too long").c_str());
        std::exit(2);
      }
      return std::string(v);
    };
    if (k == "--target") {
      if (std::string_view(v) == "relay")
        o.target = Target::Relay;
      else if (std::string_view(v) == "redis")
        o.target = Target::Redis;
      else if (std::string_view(v) == "nats")
        o.target = Target::Nats;
      else
        return Usage("--target is relay, redis or nats");
    } else if (k == "--host") {
      // Fifteen characters hold the longest dotted IPv4 address, 255.255.255.255.
      o.host = text(15);
    } else if (k == "--port") {
      o.port = static_cast<int>(number(1, 65535));
      havePort = true;
    } else if (k == "--publish-port") {
      o.publishPort = static_cast<int>(number(1, 65535));
    } else if (k == "--peers") {
      o.peers = static_cast<int>(number(1, 1000));
    } else if (k == "--publishers") {
      o.publishers = static_cast<int>(number(1, 1000));
    } else if (k == "--size") {
      // The relay's reply must hold the text whole: 13 + size fits a 16-bit Length.
      o.size = static_cast<int>(number(kTextHead, MaxBodyLength - OutboundTextOffset));
    } else if (k == "--text") {
      if (std::string_view(v) == "hex")
        o.text = TextKind::Hex;
      else if (std::string_view(v) == "gbk")
        o.text = TextKind::Gbk;
      else
        return Usage("--text is hex or gbk");
    } else if (k == "--window") {
      o.window = static_cast<int>(number(1, 100000));
    } else if (k == "--rate") {
      // The default of 0, which selects max rate, is below the range: leaving the option out is
      // the way to get it. The same goes for --idle.
      o.rate = number(1, 1e6);
    } else if (k == "--seconds") {
      o.seconds = number(0.1, 3600);
    } else if (k == "--warmup") {
      o.warmup = number(0, 600);
    } else if (k == "--drain") {
      o.drain = number(0, 600);
    } else if (k == "--setup-timeout") {
      o.setupTimeout = number(0.1, 600);
    } else if (k == "--msg-timeout") {
      o.msgTimeout = number(0.001, 600);
    } else if (k == "--gap") {
      o.gap = number(0, 60);
    } else if (k == "--stall") {
      o.stall = number(0.1, 600);
    } else if (k == "--idle") {
      o.idle = number(0.1, 3600);
    } else if (k == "--server-pid") {
      o.serverPid = static_cast<pid_t>(number(1, 4194304));
    } else if (k == "--label") {
      o.label = text(100);
    } else if (k == "--scenario") {
      o.scenario = text(100);
    } else if (k == "--channel") {
      o.channel = text(100);
    } else {
      return Usage(("unknown option " + std::string(k)).c_str());
    }
  }
  if (!havePort) return Usage("--port is needed");
  // A NATS subject is one word; wildcards would subscribe to more than what is published.
  if (o.target == Target::Nats &&
      (o.channel.empty() || o.channel.find_first_of(" \t\r\n*>") != std::string::npos))
    return Usage("--channel: a NATS subject without blanks or wildcards");
  // The option's range starts at 1, so 0 here means that it was not given.
  if (o.publishPort != 0 && o.target != Target::Relay)
    return Usage("--publish-port is for the relay target");
  // Without a publish port, publisher p sends on receiver p's connection. With 2 peers and 3
  // publishers, the third would have no connection to use.
  if (o.target == Target::Relay && o.publishPort == 0 && o.publishers > o.peers)
    return Usage("relay publishers are peers: --publishers must not pass --peers");
  return 0;
}

// Format and arguments match by position, so a new field needs the same place in both. The strings
// JsonString returns live until printf is done, which keeps their c_str() pointers valid.
void PrintReport(const Options& o, const TResults& r, const std::string& error) {
  // The histograms hold nanoseconds and the report gives microseconds: 1500 is printed as 1.5.
  auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const bool idle = o.idle > 0;
  // Zero when the measured phase never began; the delivery rate is then printed as 0, since a
  // division would give nan or inf, which JSON cannot hold.
  const double secs = r.seconds;
  std::printf(
      "{\"label\":%s,\"target\":\"%s\",\"scenario\":%s,\"mode\":\"%s\",\"peers\":%d,"
      "\"publishers\":%d,\"size\":%d,\"text\":\"%s\",\"window\":%d,\"gap_s\":%.3f,\"rate\":%.0f,"
      "\"seconds\":%.3f,"
      "\"messages\":%llu,\"deliveries\":%llu,\"deliveries_per_s\":%.0f,"
      "\"lat_us_p50\":%.1f,\"lat_us_p99\":%.1f,\"lat_us_p999\":%.1f,\"lat_us_max\":%.1f,"
      "\"first_us_p50\":%.1f,\"first_us_p99\":%.1f,\"all_us_p50\":%.1f,\"all_us_p99\":%.1f,"
      "\"lost\":%llu,\"malformed\":%llu,\"disconnects\":%llu,\"expired\":%llu,\"unsent\":%llu,"
      "\"server_cpu_pct\":%.2f,\"load_cpu_pct\":%.2f,\"stalled\":%s,\"error\":%s}\n",
      JsonString(o.label).c_str(), TargetName(o.target), JsonString(o.scenario).c_str(),
      idle ? "idle" : (o.rate > 0 ? "rate" : "max"), o.peers, o.publishers, o.size,
      o.text == TextKind::Gbk ? "gbk" : "hex", o.window, o.gap, o.rate, secs,
      static_cast<unsigned long long>(r.messages), static_cast<unsigned long long>(r.deliveries),
      secs > 0 ? static_cast<double>(r.deliveries) / secs : 0.0, us(r.latency.Quantile(0.50)),
      us(r.latency.Quantile(0.99)), us(r.latency.Quantile(0.999)), us(r.latency.Max()),
      us(r.firstPeer.Quantile(0.50)), us(r.firstPeer.Quantile(0.99)), us(r.allPeers.Quantile(0.50)),
      us(r.allPeers.Quantile(0.99)), static_cast<unsigned long long>(r.lost),
      static_cast<unsigned long long>(r.malformed), static_cast<unsigned long long>(r.disconnects),
      static_cast<unsigned long long>(r.expired), static_cast<unsigned long long>(r.unsent),
      r.serverCpuPct, r.loadCpuPct, r.stalled ? "true" : "false", JsonString(error).c_str());
  // A pipe or a file is fully buffered, so this hands the line over now rather than at exit.
  std::fflush(stdout);
}

}  // namespace fanout
