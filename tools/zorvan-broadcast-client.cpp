// A command-line game server for operators and integrators: sends one broadcast to a relay,
// or watches what the relay sends.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

#ifndef ZV_VERSION
#error "ZV_VERSION must come from the build (the project version)"
#endif

namespace {

// Prefixes the messages on stderr and the --version line; kHelp spells the name out itself, so a
// new name must be changed in both.
constexpr const char* kProgram = "zorvan-broadcast-client";

// The exit statuses, as the help states them.
enum Status : int {
  kExitDone = 0,
  // Also the status when the connection breaks while sending, so a failure after connecting never
  // gives status 3.
  kExitNoAnswer = 1,
  kExitUsage = 2,
  kExitNoConnection = 3,
};

// Bounds on what the command line may ask for.
constexpr long kMaxTimeoutSeconds = 86400;
// kHelp writes these limits out as plain numbers, so a change here needs the same change in the
// help text. The --timeout and --count messages take them from the constants.
constexpr long kMaxCount = 1000000000;
constexpr size_t kMaxHostLength = 253;  // the longest DNS name
// A body carries the prefix and then the text, so the prefix comes off the limit. With a 6-byte
// prefix, the 65529 bytes named in the help make a body of 65535.
constexpr size_t kMaxTextBytes = MaxBodyLength - BroadcastPrefixSize;
constexpr int kDefaultSendTimeoutMs = 5000;

const char* kHelp =
    "usage:\n"
    "  zorvan-broadcast-client send HOST PORT NAME TEXT [--prefix HEX12] [--no-wait]\n"
    "                                                    [--timeout SECONDS]\n"
    "      Sends one broadcast from NAME with TEXT, both converted from UTF-8 to GBK.\n"
    "      Waits for the relay to send it back (the sender receives its own broadcast)\n"
    "      and prints it as the relay framed it, as one line (see watch).\n"
    "      --prefix HEX12     the 6 prefix bytes as 12 hex digits (default all zeros)\n"
    "      --no-wait          send and end without waiting for the broadcast to come back\n"
    "      --timeout SECONDS  how long to wait for it (default 5)\n"
    "  zorvan-broadcast-client watch HOST PORT [--count N] [--timeout SECONDS]\n"
    "      Connects and prints every broadcast the relay sends, one line each:\n"
    "      name=.. pos=.. font=.. line=.. x=.. y=.. prefix=.. text=..\n"
    "      --count N          stop after N broadcasts\n"
    "      --timeout SECONDS  stop when no broadcast has come for that long\n"
    "  zorvan-broadcast-client --help | --version\n"
    "\n"
    "PORT is decimal, 1 to 65535. SECONDS is a number above 0, at most 86400 (2, 0.5).\n"
    "N is a whole number from 1 to 1000000000. NAME may take at most 20 bytes in GBK (10\n"
    "Chinese characters), TEXT at most 65529 (the relay takes a broadcast of up to about\n"
    "20000 bytes reliably). A NAME or TEXT that is not UTF-8, or holds a character GBK has\n"
    "no form for, is refused rather than sent with a replacement. Put -- before a TEXT\n"
    "that starts with '-'.\n"
    "\n"
    "Exit status:\n"
    "  0  done: send's broadcast came back (or was sent, with --no-wait); watch printed\n"
    "     N broadcasts or went SECONDS without one\n"
    "  1  the relay did not answer as expected: the broadcast did not come back in time,\n"
    "     or the relay closed the connection (is this address on its whitelist?)\n"
    "  2  usage: the arguments are not right\n"
    "  3  could not connect: the host name did not resolve or the connection failed\n";

// ---------------------------------------------------------------------------------------------
// The command line

struct Options {
  std::string command;
  std::string host;
  // Stays 0 only until Parse has read PORT; Parse refuses 0, so finished options never carry it.
  uint16_t port = 0;
  std::string name;  // GBK
  std::string text;  // GBK
  // Holds the full prefix length even without --prefix, because AwaitEcho reads that many bytes
  // after the header of the packet it sent.
  std::string prefix = std::string(BroadcastPrefixSize, '\0');
  bool wait = true;
  // Empty means the command's own default: send waits kDefaultSendTimeoutMs, watch waits without
  // limit.
  std::optional<int> timeoutMs;
  // Empty means no limit. Parse refuses 0, so a value that is present is at least 1.
  std::optional<long> count;
};

// A value from the command line as it may appear in a message: cut short, on one line.
std::string Quoted(std::string_view value) {
  // Counts bytes, not characters. If byte 40 continues a character that began at byte 39, the loop
  // below steps back to 39 and the whole character is left out.
  size_t shown = std::min<size_t>(value.size(), 40);
  // Not in the middle of a UTF-8 character.
  while (shown > 0 && shown < value.size() && IsUtf8Continuation(value[shown])) --shown;
  std::string out = "'";
  for (const char c : value.substr(0, shown)) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xE4 would be negative and pass for
    // a control character. As unsigned, bytes from 0x80 up go through unchanged and only control
    // bytes are escaped.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      AppendHexEscape(out, b);
    } else {
      out += c;
    }
  }
  return out + (shown < value.size() ? "...'" : "'");
}

// True for an empty string too. ParseSeconds relies on that to take ".25" and "3."; ParseWhole has
// to test for empty itself.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, at most max; nullopt otherwise.
std::optional<long> ParseWhole(std::string_view s, long max) {
  if (s.empty() || !AllDigits(s)) return std::nullopt;
  long value = 0;
  for (const char c : s) {
    value = value * 10 + (c - '0');
    // Checked after every digit, so the value never grows past max * 10 + 9 however many digits
    // are given. Leading zeros do no harm: "0080" gives 80.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Seconds as "2", "0.5", ".25" or "3." to whole milliseconds, rounded up so that a positive
// number stays positive.
std::optional<int> ParseSeconds(std::string_view s) {
  const size_t dot = s.find('.');
  // With no dot, find gives npos and the whole string lands here. With two dots, as in "1.2.3",
  // the fraction is "2.3" and fails the digit test below.
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // Either side of the dot may be empty but not both, which refuses "" and ".".
  if ((whole.empty() && fraction.empty()) || !AllDigits(whole) || !AllDigits(fraction)) {
    return std::nullopt;
  }
  const std::optional<long> seconds = whole.empty() ? 0 : ParseWhole(whole, kMaxTimeoutSeconds);
  if (!seconds) return std::nullopt;
  long ms = *seconds * 1000;
  // Adds the first three fraction digits as hundreds, tens and units of milliseconds: ".25" gives
  // 200 + 50 = 250. Missing digits count as zero.
  for (size_t i = 0, scale = 100; i < 3; ++i, scale /= 10) {
    if (i < fraction.size()) ms += (fraction[i] - '0') * static_cast<long>(scale);
  }
  // Anything other than zero past the third digit rounds up by one: "0.0004" gives 0 from the loop
  // and becomes 1 ms instead of being refused as zero.
  if (fraction.size() > 3 && fraction.substr(3).find_first_not_of('0') != std::string_view::npos) {
    ++ms;
  }
  // Checks the limit again in milliseconds, since the fraction can pass it: "86400.5" gets through
  // ParseWhole but makes 86400500. The limit of 86400000 also fits the int returned.
  if (ms <= 0 || ms > kMaxTimeoutSeconds * 1000) return std::nullopt;
  return static_cast<int>(ms);
}

// Either the options or the one-line reason they are not right.
struct Parsed {
  // Set only when every argument was accepted. It is also empty for help and version, so those
  // flags have to be looked at before an empty value is taken as an error.
  std::optional<Options> options;
  std::string error;
  bool help = false;
  bool version = false;
};

Parsed Refuse(std::string error) {
  Parsed p;
  p.error = std::move(error);
  return p;
}

// Works in three stages: look for help and version, split the arguments into options and
// positionals, then check both against the command. The first problem found ends it through
// Refuse, and the options are handed over only at the end.
Parsed Parse(const std::vector<std::string_view>& args) {
  Parsed result;
  // Help and version win wherever they stand, as long as options are still being read.
  for (const std::string_view a : args) {
    // What follows -- is plain text, so a TEXT of "--help" after it is sent and does not show the
    // help.
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      result.help = true;
      return result;
    }
    // Does not return yet, so that a --help further on still wins over --version.
    if (a == "-V" || a == "--version") result.version = true;
  }
  if (result.version) return result;

  Options o;
  // Checked only after the loop because options may stand before the command, as in "--count 5
  // watch HOST PORT". The views point into the caller's argument strings and stay valid
  // throughout.
  std::vector<std::string_view> given;  // the options met, for the check against the command
  std::vector<std::string_view> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An empty argument and a lone "-" are positionals. Since optionsEnded is tested first, a
    // second -- is a positional as well.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // --name VALUE or --name=VALUE
    const size_t eq = a.find('=');
    const std::string_view option = a.substr(0, eq);
    std::optional<std::string_view> inlineValue;
    // Only long options split at '='. An empty inline value, as in "--timeout=", still counts as
    // given, so the next argument is not taken in its place.
    if (eq != std::string_view::npos && a.starts_with("--")) inlineValue = a.substr(eq + 1);
    // Moves the loop index on when it takes the next argument, so that argument is not read again
    // as a positional. Call it at most once per option, or it swallows another argument.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };

    given.push_back(option);
    if (option == "--no-wait") {
      if (inlineValue) return Refuse("--no-wait takes no value");
      o.wait = false;
    } else if (option == "--prefix" || option == "--timeout" || option == "--count") {
      const std::optional<std::string_view> v = value();
      if (!v) return Refuse(std::string(option) + " needs a value");
      if (option == "--prefix") {
        const std::optional<std::string> bytes = ParseHexPrefix(*v);
        if (!bytes) return Refuse("--prefix takes 12 hexadecimal digits, not " + Quoted(*v));
        o.prefix = *bytes;
      } else if (option == "--timeout") {
        // A repeated option overwrites the earlier value, so the last one counts, but each one
        // must be valid by itself.
        o.timeoutMs = ParseSeconds(*v);
        if (!o.timeoutMs) {
          return Refuse("--timeout takes a number of seconds above 0 and at most " +
                        std::to_string(kMaxTimeoutSeconds) + ", not " + Quoted(*v));
        }
      } else {
        o.count = ParseWhole(*v, kMaxCount);
        if (!o.count || *o.count == 0) {
          return Refuse("--count takes a whole number from 1 to " + std::to_string(kMaxCount) +
                        ", not " + Quoted(*v));
        }
      }
    } else {
      return Refuse("unknown option " + Quoted(option));
    }
  }

  if (positional.empty()) return Refuse("no command given (send or watch)");
  o.command = positional.front();
  // With the command removed, positional and operands line up index by index, which the messages
  // and reads below depend on.
  positional.erase(positional.begin());
  std::vector<std::string_view> operands;
  std::vector<std::string_view> foreign;  // the other command's options
  if (o.command == "send") {
    operands = {"HOST", "PORT", "NAME", "TEXT"};
    foreign = {"--count"};
  } else if (o.command == "watch") {
    operands = {"HOST", "PORT"};
    foreign = {"--prefix", "--no-wait"};
  } else {
    return Refuse("unknown command " + Quoted(o.command) + " (send or watch)");
  }
  for (const std::string_view option : given) {
    if (std::find(foreign.begin(), foreign.end(), option) != foreign.end()) {
      return Refuse(std::string(option) + " is not an option of " + o.command);
    }
  }
  // The count of positionals is also the index of the first missing operand: send with only HOST
  // and PORT has 2, so operands[2], NAME, is reported.
  if (positional.size() < operands.size()) {
    std::string all;
    for (const std::string_view operand : operands) all.append(" ").append(operand);
    return Refuse(o.command + " needs" + all + "; " + std::string(operands[positional.size()]) +
                  " is missing");
  }
  if (positional.size() > operands.size()) {
    return Refuse("unexpected argument " + Quoted(positional[operands.size()]));
  }

  o.host = positional[0];
  if (o.host.empty() || o.host.size() > kMaxHostLength) {
    return Refuse("HOST must be 1 to " + std::to_string(kMaxHostLength) + " characters");
  }
  const std::optional<long> port = ParseWhole(positional[1], 65535);
  if (!port || *port == 0) {
    return Refuse("PORT must be a decimal number from 1 to 65535, not " + Quoted(positional[1]));
  }
  o.port = static_cast<uint16_t>(*port);

  if (o.command == "send") {
    std::string problem;
    std::optional<std::string> name = GbkFromUtf8Exactly(positional[2], &problem);
    if (!name) return Refuse("NAME cannot be sent: " + problem);
    // Measured after conversion, because the limit is on bytes in the header. Eleven Chinese
    // characters of two GBK bytes each make 22 and are refused where 20 fit.
    if (name->size() > TPacketHeader::NameCapacity) {
      return Refuse("NAME is " + std::to_string(name->size()) + " bytes in GBK; at most " +
                    std::to_string(TPacketHeader::NameCapacity) + " fit in the header");
    }
    std::optional<std::string> text = GbkFromUtf8Exactly(positional[3], &problem);
    if (!text) return Refuse("TEXT cannot be sent: " + problem);
    if (text->size() > kMaxTextBytes) {
      return Refuse("TEXT is " + std::to_string(text->size()) + " bytes in GBK; at most " +
                    std::to_string(kMaxTextBytes) + " fit in one broadcast");
    }
    o.name = std::move(*name);
    o.text = std::move(*text);
  }
  result.options = std::move(o);
  return result;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(),
               kProgram);
  return kExitUsage;
}

int Report(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

// ---------------------------------------------------------------------------------------------
// The connection

int ConnectTo(const std::string& host, uint16_t port, std::string& error) {
  // Returns a connected socket that the caller must close, or -1 with the reason in error. After a
  // success, error may still hold the failure of an earlier address, so read it only on -1.
  addrinfo hints{};
  // Looks up IPv4 addresses only. AI_NUMERICSERV keeps the port from being looked up as a service
  // name.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "cannot resolve " + Quoted(host) + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    // The message is built before close, which may change errno.
    error = "cannot connect to " + host + " port " + service + ": " + std::strerror(errno);
    close(fd);
    // Reset so that running out of addresses returns -1 and not the number of a closed descriptor.
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went out and goes on. Without
    // MSG_NOSIGNAL, a connection closed by the peer would raise SIGPIPE and end the program before
    // it could report anything.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class ReadResult { Packet, Closed, Timeout };

// Waits for the next whole packet; timeoutMs < 0 waits forever.
ReadResult ReadPacket(int fd, TPacketReader& reader, int timeoutMs,
                      std::pair<TPacketHeader, std::string>& packet) {
  // With a negative timeout this lies in the past, but it is then never read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before polling, because one recv can bring several packets. Polling first could wait
    // on a quiet socket while a whole packet is already in the reader. The reader also keeps
    // partial packets between calls, so use the same one for the life of a connection.
    if (auto next = reader.Next()) {
      packet = std::move(*next);
      return ReadResult::Packet;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      // Worked out anew on each round, so interrupted polls and packets arriving in pieces do not
      // extend the timeout.
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (wait <= 0) return ReadResult::Timeout;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadResult::Timeout;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer ended the connection; other receive errors are reported the same way.
    if (n <= 0) return ReadResult::Closed;
    reader.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

void PrintPacket(const std::pair<TPacketHeader, std::string>& packet) {
  // A broadcast that does not decode falls through to the raw line below, so no packet is dropped
  // silently.
  if (packet.first.Ident == IdentBroadcast) {
    if (auto b = DecodeRelayed(packet.first, packet.second)) {
      std::printf("%s\n", FormatRelayed(*b).c_str());
      // Output to a pipe or file is normally block buffered; flushing lets the reader there see
      // each line as it comes.
      std::fflush(stdout);
      return;
    }
  }
  std::printf("ident=%d length=%u body=%s\n", packet.first.Ident, packet.first.Length,
              ToHex(packet.second).c_str());
  std::fflush(stdout);
}

constexpr const char* kClosed =
    "the relay closed the connection (is this address on its whitelist, and is its service "
    "running?)";

// Waits for the relay to send our own broadcast back (same name and prefix; other peers'
// broadcasts may come first) and prints it.
int AwaitEcho(int fd, const std::string& sent, int timeoutMs) {
  // Reads our name and prefix back from the encoded packet, so the comparison uses them in the
  // form they were sent. sent must hold at least a header and a prefix, and must outlive
  // ourPrefix, which points into it.
  const TPacketHeader ours = TPacketHeader::Decode(sent.data());
  const std::string_view ourPrefix(sent.data() + TPacketHeader::Size, BroadcastPrefixSize);
  // One deadline covers the whole wait. Each round passes on only what is left, so a steady flow
  // of other peers' broadcasts cannot keep send waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  TPacketReader reader;
  std::pair<TPacketHeader, std::string> packet;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The floor of 0 matters, since ReadPacket takes a negative timeout as waiting forever. At 0
    // it still hands over packets already in the reader before it reports a timeout.
    switch (ReadPacket(fd, reader, std::max<int>(0, static_cast<int>(left.count())), packet)) {
      case ReadResult::Packet:
        if (const auto b = DecodeRelayed(packet.first, packet.second);
            b && packet.first.Ident == IdentBroadcast && b->Header.NameText() == ours.NameText() &&
            b->Prefix == ourPrefix) {
          PrintPacket(packet);
          return kExitDone;
        }
        // Leaves the switch, not the loop: a packet that is not ours is skipped without being
        // printed.
        break;
      case ReadResult::Closed:
        return Report(kExitNoAnswer, kClosed);
      case ReadResult::Timeout:
        return Report(kExitNoAnswer, "the broadcast did not come back within the timeout");
    }
  }
}

int Send(const Options& o) {
  std::string error;
  const int fd = ConnectTo(o.host, o.port, error);
  if (fd < 0) return Report(kExitNoConnection, error);
  const std::string packet = EncodeBroadcast(o.name, o.prefix, o.text);
  int status = kExitDone;
  if (!SendAll(fd, packet)) {
    status = Report(kExitNoAnswer,
                    std::string("the connection broke while sending: ") + std::strerror(errno));
  } else if (o.wait) {
    // Skipped with --no-wait, where a completed send is enough for status 0.
    status = AwaitEcho(fd, packet, o.timeoutMs.value_or(kDefaultSendTimeoutMs));
  }
  close(fd);
  return status;
}

int Watch(const Options& o) {
  std::string error;
  const int fd = ConnectTo(o.host, o.port, error);
  if (fd < 0) return Report(kExitNoConnection, error);
  TPacketReader reader;
  std::pair<TPacketHeader, std::string> packet;
  int status = kExitDone;
  // Without --count the loop ends only on a timeout or a closed connection.
  for (long seen = 0; !o.count || seen < *o.count; ++seen) {
    // The full timeout starts again on each call, unlike the single deadline in AwaitEcho. Without
    // --timeout, -1 makes ReadPacket wait forever.
    const ReadResult r = ReadPacket(fd, reader, o.timeoutMs.value_or(-1), packet);
    // A quiet relay is a normal end for watch, so the status stays kExitDone.
    if (r == ReadResult::Timeout) break;
    if (r == ReadResult::Closed) {
      status = Report(kExitNoAnswer, kClosed);
      break;
    }
    PrintPacket(packet);
  }
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Running with no arguments is a usage error, so the help goes to stderr with status 2; asked
    // for with --help, it goes to stdout with status 0.
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const Parsed parsed = Parse(args);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitDone;
  }
  if (parsed.version) {
    std::printf("%s %s\n", kProgram, ZV_VERSION);
    return kExitDone;
  }
  if (!parsed.options) return UsageError(parsed.error);
  // Parse accepts no command but send and watch, so anything other than send is watch here.
  return parsed.options->command == "send" ? Send(*parsed.options) : Watch(*parsed.options);
}
