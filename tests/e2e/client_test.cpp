// The command-line peer as operators meet it: the built program run with arguments, its exit
// status and what it writes, against a stand-in relay on loopback that answers as a test
// needs (or does not answer at all).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "Ports.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;

// The exit statuses the help promises.
constexpr int kDone = 0;
constexpr int kNoAnswer = 1;
constexpr int kUsage = 2;
constexpr int kNoConnection = 3;

// The second line of a usage error, compared whole, newline included.
const std::string kHelpPointer = "Try 'zorvan-broadcast-client --help' for more information.\n";

// ---------------------------------------------------------------------------------------------
// Running the client

struct Outcome {
  int status = -1;  // -1: killed because it did not end
  std::string out;
  std::string err;
};

// Runs the built client with args (no shell in between) and collects everything it writes.
// The limit only keeps a hung client from hanging the test.
Outcome RunClient(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs the tests start, where a stray
  // write end would hold off end of file. The copies dup2 puts on 1 and 2 do not carry the flag,
  // so they survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string exe = BinDir() + "zorvan-broadcast-client";
  // The array borrows the characters of exe and args, so both must stay alive until execv. It is
  // filled before fork because a relay thread may be running, and allocating in the child of a
  // threaded process can deadlock.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Ends the client if the test dies first. A parent that died before this call took effect
    // sends no signal, which the getppid comparison catches.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test program.
    _exit(127);
  }
  // While the parent held the write ends too, read would never report end of file and the loop
  // below would run to its limit.
  close(out[1]);
  close(err[1]);

  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // Both pipes are drained together, since a client blocked on one full pipe would never finish
  // the other. A finished pipe gets descriptor -1, which poll skips, and the loop ends when both
  // are -1.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Before the kill the time left is above zero here, because the check above turns zero or less
    // into a kill; a negative timeout would make poll wait without end. After the kill, 1 s rounds
    // collect what is still in the pipes.
    if (poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a closed write end may show as POLLHUP alone, and read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A client that died from a signal of its own also gives -1, as it has no exit status.
  o.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Splits at newlines without keeping them. Text after the last newline counts only when there is
// some: "a\nb\n" gives two lines, "a\n\nb" gives three with an empty one between, and "" gives
// none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---------------------------------------------------------------------------------------------
// A stand-in relay

// One connection's worth of relay on a loopback port: the script gets the accepted socket and
// the bytes come in through Read.
class FakeRelay {
 public:
  // The script's view of the accepted socket, which it borrows: the relay's thread closes it once
  // the script has returned. Bytes wait in pending_ until they form a packet, then move to
  // received_.
  class Link {
   public:
    explicit Link(int fd) : fd_(fd) {}
    // The next whole packet the client sent, or "" when none came in time or it closed.
    std::string ReadPacket(std::chrono::milliseconds timeout = 10s) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        // The size wanted is worked out anew each round: first the header alone, then, once that
        // is there, the header plus its Length. With Length 20 and only 5 body bytes in, the round
        // falls short and reads more. Bytes beyond the packet stay in pending_ for the next call.
        size_t want = TPacketHeader::Size;
        if (pending_.size() >= want) want += TPacketHeader::Decode(pending_.data()).Length;
        if (pending_.size() >= want) {
          std::string packet = pending_.substr(0, want);
          pending_.erase(0, want);
          received_ += packet;
          return packet;
        }
        if (!ReadSome(deadline)) return "";
      }
    }
    // Reads until the client closes; false when it did not in time.
    bool WaitForClose(std::chrono::milliseconds timeout = 10s) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      // The body is empty because ReadSome itself stores the bytes; it turns false on a close, an
      // error or the deadline.
      while (ReadSome(deadline)) {
      }
      // Bytes not taken as packets follow those that were, so the record keeps the order of
      // sending. Clearing them stops a second call from adding them twice.
      received_ += pending_;
      pending_.clear();
      return closed_;
    }
    void Write(const std::string& bytes) {
      // MSG_NOSIGNAL turns a client that has gone into an error result instead of a SIGPIPE that
      // would end the test program. The assertion leaves only this function; the script goes on.
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    const std::string& Received() const { return received_; }

   private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The time left is tested first, as a negative timeout would make poll wait for ever.
      // Running out of time returns false with closed_ still unset, which is how WaitForClose
      // tells it from a close.
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close gives 0 and an error gives -1; both count as closed.
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }

    int fd_;
    std::string pending_;
    std::string received_;
    bool closed_ = false;
  };

  explicit FakeRelay(std::function<void(Link&)> script) {
    // Started in the body rather than the initialiser list: accepted_ and received_ are declared
    // after thread_, so an earlier start could write them before they are initialised.
    thread_ = std::thread([this, script = std::move(script)] {
      // The wait is bounded, so when no client comes the thread ends, accepted_ stays false and
      // Join returns.
      const int fd = listener_.Accept(10s, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_ = true;
      Link link(fd);
      script(link);
      // The link dies with the thread, so its record is copied to where the test can read it after
      // joining.
      received_ = link.Received();
      ::close(fd);
    });
  }
  // Destroying a std::thread that is still joinable ends the program. Joining here also keeps the
  // locals a script captured by reference alive while it runs, as long as they are declared before
  // the relay.
  ~FakeRelay() { Join(); }

  uint16_t Port() const { return listener_.Port(); }
  std::string PortText() const { return std::to_string(Port()); }
  // Waits for the script to finish.
  void Join() {
    // The check lets Accepted, Received and the destructor each call this, in any order.
    if (thread_.joinable()) thread_.join();
  }
  bool Accepted() {
    // Joining comes before the read: it makes the thread's writes visible here, so the members
    // need no lock.
    Join();
    return accepted_;
  }
  // Everything the client sent.
  std::string Received() {
    Join();
    return received_;
  }

 private:
  LoopbackListener listener_;
  std::thread thread_;
  bool accepted_ = false;
  std::string received_;
};

// The broadcast as the relay sends it back: same header with the new Length, a display block,
// the sender's prefix and text.
std::string Relayed(const std::string& inbound, const std::string& text) {
  // The length is given because the first byte is zero; built from the bare literal, the string
  // would be empty.
  const std::string show("\x00\x0b\x0a\x00\x00\x00\x00", 7);  // middle, 11, 10, 0, 0
  TPacketHeader h = TPacketHeader::Decode(inbound.data());
  // Length counts what follows the header, so for the text "one" it is 7 + BroadcastPrefixSize +
  // 3. The inbound packet must hold a whole header and prefix, since both are taken from it.
  h.Length = static_cast<uint16_t>(show.size() + BroadcastPrefixSize + text.size());
  return h.Encoded() + show + inbound.substr(TPacketHeader::Size, BroadcastPrefixSize) + text;
}

// The same six bytes twice, raw for the wire and in hex for --prefix and the printed line; change
// both together.
const std::string kPrefix = "\x01\x02\x03\x04\x05\x06";
const std::string kPrefixHex = "010203040506";

// The count is of strings, not bytes: eleven of a character that takes two bytes in GBK make 22
// bytes there, though 33 in UTF-8.
std::string Repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST(ClientArguments, WhatIsNotRightEndsWithStatus2AndOneLineSayingWhy) {
  // Nothing listens here, so arguments taken by mistake would end with status 3, not 2.
  const std::string port = std::to_string(FreePort());
  const std::string host = "127.0.0.1";
  // Each row pairs a command line with a piece of the first error line it must produce. Size rows
  // sit just past the limits, which count GBK bytes and not characters: 21 letters against 20, and
  // 32765 two-byte characters, or 65530 bytes, against 65529.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"watch", host, "0"}, "PORT must be a decimal number from 1 to 65535, not '0'"},
      {{"watch", host, "70000"}, "PORT must be a decimal number from 1 to 65535, not '70000'"},
      {{"watch", host, "65536"}, "PORT must be a decimal number from 1 to 65535"},
      {{"watch", host, "abc"}, "PORT must be a decimal number from 1 to 65535, not 'abc'"},
      {{"watch", host, "0x50"}, "PORT must be a decimal number"},
      {{"watch", host, "+80"}, "PORT must be a decimal number"},
      {{"watch", host, ""}, "PORT must be a decimal number"},
      {{"watch", "", port}, "HOST must be 1 to 253 characters"},
      {{"watch", host, port, "--timeout", "-5"}, "--timeout takes a number of seconds above 0"},
      {{"watch", host, port, "--timeout", "0"}, "--timeout takes a number of seconds above 0"},
      {{"watch", host, port, "--timeout", "0.0"}, "--timeout takes a number of seconds above 0"},
      {{"watch", host, port, "--timeout", "abc"}, "--timeout takes a number of seconds"},
      {{"watch", host, port, "--timeout", "1e3"}, "--timeout takes a number of seconds"},
      {{"watch", host, port, "--timeout", "."}, "--timeout takes a number of seconds"},
      {{"watch", host, port, "--timeout", "86400.5"}, "at most 86400, not '86400.5'"},
      {{"send", host, port, "S1", "hi", "--timeout", "nan"}, "--timeout takes a number"},
      {{"watch", host, port, "--count", "x"}, "--count takes a whole number from 1 to"},
      {{"watch", host, port, "--count", "0"}, "--count takes a whole number from 1 to"},
      {{"watch", host, port, "--count", "-1"}, "--count takes a whole number"},
      {{"watch", host, port, "--count", "2.5"}, "--count takes a whole number"},
      {{"watch", host, port, "--count", "99999999999999999999"}, "--count takes a whole number"},
      {{"send", host, port, "S1", "hi", "--prefix", "0102030405"}, "--prefix takes 12 hex"},
      {{"send", host, port, "S1", "hi", "--prefix", "01020304050g"}, "--prefix takes 12 hex"},
      {{"send", host, port, std::string(21, 'N'), "hi"},
       "NAME is 21 bytes in GBK; at most 20 fit in the header"},
      {{"send", host, port, Repeat("服", 11), "hi"}, "NAME is 22 bytes in GBK"},
      {{"send", host, port, "S1", std::string(65530, 't')},
       "TEXT is 65530 bytes in GBK; at most 65529 fit in one broadcast"},
      {{"send", host, port, "S1", Repeat("文", 32765)}, "TEXT is 65530 bytes in GBK"},
      {{"send", host, port, "S\xF0\x9F\x98\x80", "hi"},
       "NAME cannot be sent: '\xF0\x9F\x98\x80' (U+1F600) has no GBK form"},
      {{"send", host, port, "S1", "hi \xE2\x82\xAC and \xEA\xB0\x80"},
       "TEXT cannot be sent: '\xEA\xB0\x80' (U+AC00) has no GBK form"},
      {{"send", host, port, "S1", "ab\xFF"}, "TEXT cannot be sent: byte 0xff at offset 2 is not"},
      {{"send", host, port, "S1", "\xE4\xBD"}, "TEXT cannot be sent: byte 0xe4 at offset 0"},
      {{"send", host, port, "S1", "\xED\xA0\x80"}, "is not UTF-8"},  // a surrogate
      {{"send", host, port, "S1", "\xC0\xAF"}, "is not UTF-8"},      // overlong '/'
      {{"watch", host, port, "--bogus"}, "unknown option '--bogus'"},
      {{"watch", host, port, "-x"}, "unknown option '-x'"},
      {{"watch", host, port, "--timeout"}, "--timeout needs a value"},
      {{"watch", host, port, "--count"}, "--count needs a value"},
      {{"send", host, port, "S1", "hi", "--prefix"}, "--prefix needs a value"},
      {{"send", host, port, "S1", "hi", "--no-wait=yes"}, "--no-wait takes no value"},
      {{"watch", host, port, "extra"}, "unexpected argument 'extra'"},
      {{"send", host, port, "S1", "hi", "there"}, "unexpected argument 'there'"},
      {{"send", host, port, "S1"}, "send needs HOST PORT NAME TEXT; TEXT is missing"},
      {{"watch", host}, "watch needs HOST PORT; PORT is missing"},
      {{"send", host, port, "S1", "hi", "--count", "1"}, "--count is not an option of send"},
      {{"watch", host, port, "--prefix", kPrefixHex}, "--prefix is not an option of watch"},
      {{"watch", host, port, "--no-wait"}, "--no-wait is not an option of watch"},
      {{"frob", host, port}, "unknown command 'frob' (send or watch)"},
      {{"--timeout", "1"}, "no command given"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Cut to 30 bytes each, since some rows carry more than 65000.
    for (const auto& a : c.args) shown += " [" + a.substr(0, 30) + "]";
    SCOPED_TRACE(shown);
    const Outcome o = RunClient(c.args);
    EXPECT_EQ(o.status, kUsage);
    EXPECT_EQ(o.out, "");
    const std::vector<std::string> lines = Lines(o.err);
    EXPECT_EQ(lines.size(), 2u) << o.err;
    // EXPECT_EQ does not leave the row, and the checks below index both lines, so a wrong count
    // skips them.
    if (lines.size() != 2) continue;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("zorvan-broadcast-client: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1] + "\n", kHelpPointer);
  }
}

TEST(ClientArguments, ValuesAtTheirLimitsAreTaken) {
  // Nothing listens, so arguments taken end at the connection: status 3.
  const std::string port = std::to_string(FreePort());
  const std::string host = "127.0.0.1";
  // The size rows reach the limits exactly: ten two-byte characters make 20 bytes, and 32764 of
  // them plus one letter make 65529. The others cover spellings that must be taken, such as a
  // prefix with colons or spaces, an option before the command, and "--" ahead of a text that
  // starts with a dash.
  const std::vector<std::vector<std::string>> cases = {
      {"send", host, port, std::string(20, 'N'), "hi"},
      {"send", host, port, Repeat("服", 10), "hi"},
      {"send", host, port, "", "a name may be empty"},
      {"send", host, port, "S1", std::string(65529, 't')},
      {"send", host, port, "S1", Repeat("文", 32764) + "t"},
      {"send", host, port, "S1", "\xE2\x82\xAC 1 \xC2\xB7 2"},  // both have a GBK form
      {"send", host, port, "S1", ""},
      {"send", host, port, "S1", "hi", "--prefix", "01:02:03:04:05:06"},
      {"send", host, port, "S1", "hi", "--prefix=01 02 03 04 05 06", "--no-wait"},
      {"send", host, port, "S1", "hi", "--timeout", "0.001"},
      {"send", host, port, "S1", "hi", "--timeout=86400"},
      {"send", host, port, "S1", "--", "-5 gold for everyone"},
      {"send", host, port, "S1", "-"},
      {"--timeout", ".5", "watch", host, port},
      {"watch", host, port, "--timeout", "3.", "--count", "1000000000"},
      {"watch", host, port, "--count", "1", "--count", "2"},
      {"watch", host, "0" + port},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += " [" + a.substr(0, 30) + "]";
    SCOPED_TRACE(shown);
    const Outcome o = RunClient(args);
    EXPECT_EQ(o.status, kNoConnection) << o.err;
    // The port is looked for without a leading zero, so the last row also shows that "0" before
    // the port changes nothing.
    EXPECT_NE(o.err.find("cannot connect to 127.0.0.1 port " + port), std::string::npos) << o.err;
  }
  // The ends of the port range: whatever happens there, it is not a usage error.
  for (const char* edge : {"1", "65535"}) {
    // Something on the machine may be listening on these ports, so only a usage error is ruled
    // out; --no-wait keeps such a listener from being waited on for an echo.
    const Outcome o = RunClient({"send", host, edge, "S1", "hi", "--no-wait"});
    EXPECT_NE(o.status, kUsage) << edge << ": " << o.err;
  }
}

TEST(ClientArguments, HelpAndVersionEndWithStatus0) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"send", "127.0.0.1", "x", "--help"}}) {
    // The last row has a bad port and lacks NAME and TEXT, yet must still give the help: it is
    // answered ahead of the argument checks.
    const Outcome o = RunClient(args);
    EXPECT_EQ(o.status, kDone);
    EXPECT_EQ(o.err, "");
    for (const char* part :
         {"send HOST PORT NAME TEXT", "watch HOST PORT", "Exit status:", "  0  done",
          "  1  the relay did not answer as expected", "  2  usage", "  3  could not connect"}) {
      EXPECT_NE(o.out.find(part), std::string::npos) << part;
    }
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"watch", "--version"}}) {
    // As with the help, "watch" without HOST and PORT is no error when the version is asked for.
    const Outcome o = RunClient(args);
    EXPECT_EQ(o.status, kDone);
    EXPECT_EQ(o.out, std::string("zorvan-broadcast-client ") + ZV_VERSION + "\n");
    EXPECT_EQ(o.err, "");
  }
  // With nothing to do, the help goes where errors go.
  const Outcome bare = RunClient({});
  EXPECT_EQ(bare.status, kUsage);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Exit status:"), std::string::npos);
}

TEST(ClientArguments, ArgumentsAreCheckedBeforeConnecting) {
  // A listener that never accepts: a connection would wait in its queue.
  LoopbackListener listener;
  const std::string port = std::to_string(listener.Port());

  const Outcome o = RunClient({"send", "127.0.0.1", port, std::string(21, 'N'), "hi"});
  EXPECT_EQ(o.status, kUsage);
  pollfd p{listener.Handle(), POLLIN, 0};
  // The client has already ended, so a connection it had made would be in the queue by now and no
  // waiting is needed.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "no connection for arguments that are not right";
}

// ---------------------------------------------------------------------------------------------
// How it ends

TEST(ClientEnds, SendPrintsItsOwnBroadcastWhenItComesBack) {
  const std::string name = "服务器1";
  const std::string text = "全服公告 \\ done";
  const std::string sent = EncodeBroadcast(Gbk(name), kPrefix, Gbk(text));
  FakeRelay relay([&](FakeRelay::Link& link) {
    const std::string packet = link.ReadPacket();
    // Someone else's broadcast, another kind of packet, a broadcast with the same name but
    // another prefix: none of them is the echo.
    link.Write(Relayed(EncodeBroadcast("S2", kPrefix, "other"), "other"));
    // This one keeps the right name and prefix, so the kind of packet is all that can rule it out.
    link.Write(EncodeBroadcast(Gbk(name), kPrefix, "not a broadcast", 7));
    link.Write(Relayed(EncodeBroadcast(Gbk(name), "\x09\x09\x09\x09\x09\x09", "x"), "x"));
    // The text differs from what was sent, as if the relay had masked a word, and must still be
    // taken as the echo: name and prefix decide, not the text.
    link.Write(Relayed(packet, Gbk("全服公告 \\ **")));
    // Holding the socket open means the client cannot be ending because of a close. It also
    // records whatever else the client sends, so a second broadcast would break the comparison of
    // Received below.
    link.WaitForClose();
  });
  const Outcome o =
      RunClient({"send", "127.0.0.1", relay.PortText(), name, text, "--prefix", kPrefixHex});
  EXPECT_EQ(o.status, kDone) << o.err;
  // The printed text is the relay's, ending in ** instead of "done", with its single backslash
  // doubled.
  EXPECT_EQ(o.out,
            "name=服务器1 pos=0 font=11 line=10 x=0 y=0 prefix=010203040506 text=全服公告 "
            "\\\\ **\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(relay.Received(), sent) << "one broadcast, in GBK, with the prefix given";
}

TEST(ClientEnds, SendWithoutWaitingEndsOnceSent) {
  // This relay never answers, so status 0 shows that no echo was needed.
  FakeRelay relay([](FakeRelay::Link& link) { link.WaitForClose(); });
  const Outcome o = RunClient({"send", "127.0.0.1", relay.PortText(), "S1", "hi", "--no-wait"});
  EXPECT_EQ(o.status, kDone) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(relay.Received(), EncodeBroadcast("S1", std::string(6, '\0'), "hi"));
}

TEST(ClientEnds, RelayThatDoesNotAnswerAsExpectedIsStatus1) {
  {
    SCOPED_TRACE("send, and nothing comes back");
    // The socket stays open and silent, so it is the client's own 0.2 s limit that ends the wait.
    FakeRelay relay([](FakeRelay::Link& link) { link.WaitForClose(); });
    const Outcome o =
        RunClient({"send", "127.0.0.1", relay.PortText(), "S1", "hi", "--timeout", "0.2"});
    EXPECT_EQ(o.status, kNoAnswer);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("did not come back within the timeout"), std::string::npos) << o.err;
  }
  {
    SCOPED_TRACE("send, and the relay closes instead of answering");
    // Returning from the script closes the socket. The packet is read first because closing with
    // unread bytes can reset the connection instead of ending it in order.
    FakeRelay relay([](FakeRelay::Link& link) { link.ReadPacket(); });
    const Outcome o = RunClient({"send", "127.0.0.1", relay.PortText(), "S1", "hi"});
    EXPECT_EQ(o.status, kNoAnswer);
    EXPECT_NE(o.err.find("the relay closed the connection"), std::string::npos) << o.err;
  }
  {
    SCOPED_TRACE("watch, and the relay closes");
    FakeRelay relay([](FakeRelay::Link& link) {
      // Relayed takes the header and prefix from an inbound packet, so one is made up here as if
      // another server had sent it. The script then returns, which closes the connection behind
      // the broadcast.
      link.Write(Relayed(EncodeBroadcast("S2", kPrefix, "last"), "last"));
    });
    const Outcome o = RunClient({"watch", "127.0.0.1", relay.PortText()});
    EXPECT_EQ(o.status, kNoAnswer);
    EXPECT_EQ(Lines(o.out).size(), 1u) << "what came before the close is printed";
    EXPECT_NE(o.err.find("the relay closed the connection"), std::string::npos) << o.err;
  }
}

TEST(ClientEnds, WatchThatStopsByItsOwnLimitIsStatus0) {
  // Sends three broadcasts and then stays connected, so that the watch has to stop by its own
  // option and not because of a close.
  const auto three = [](FakeRelay::Link& link) {
    for (const char* text : {"one", "two", "three"}) {
      link.Write(Relayed(EncodeBroadcast("S2", kPrefix, text), text));
    }
    link.WaitForClose();
  };
  {
    SCOPED_TRACE("--count");
    FakeRelay relay(three);
    // The third broadcast is sent as well, but must not be printed.
    const Outcome o = RunClient({"watch", "127.0.0.1", relay.PortText(), "--count", "2"});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_EQ(o.out,
              "name=S2 pos=0 font=11 line=10 x=0 y=0 prefix=010203040506 text=one\n"
              "name=S2 pos=0 font=11 line=10 x=0 y=0 prefix=010203040506 text=two\n");
  }
  {
    SCOPED_TRACE("--timeout after the last broadcast");
    FakeRelay relay(three);
    // Silence after the third broadcast ends the watch. The same 0.2 s that gives status 1 for a
    // send without an echo gives 0 here, since a watch expects no particular answer.
    const Outcome o = RunClient({"watch", "127.0.0.1", relay.PortText(), "--timeout", "0.2"});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_EQ(Lines(o.out).size(), 3u) << o.out;
    EXPECT_EQ(o.err, "");
  }
  {
    SCOPED_TRACE("--timeout with nothing at all");
    FakeRelay relay([](FakeRelay::Link& link) { link.WaitForClose(); });
    // Even with no broadcast at all, running out of time is a normal end for a watch.
    const Outcome o = RunClient({"watch", "127.0.0.1", relay.PortText(), "--timeout", "0.2"});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(ClientEnds, NoOneToConnectToIsStatus3) {
  const std::string port = std::to_string(FreePort());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "127.0.0.1", port, "S1", "hi"}, {"watch", "127.0.0.1", port}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = RunClient(args);
    EXPECT_EQ(o.status, kNoConnection);
    EXPECT_EQ(o.out, "");
    // A failed connection gets one line only, without the pointer to the help that follows a usage
    // error.
    EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find("cannot connect to 127.0.0.1 port " + port), std::string::npos) << o.err;
  }
}

}  // namespace
