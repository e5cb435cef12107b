/*
 * Runs a nats-server as a child process and talks to one over a plain socket. Each NatsServer
 * constructor builds args_ and calls Start, which forks, sends the child's output to a log in dir_
 * and reads it until a new ready line shows; args_ and the ports are kept, so Start after Stop
 * runs the same command again. In NatsTap, Fill adds bytes to in_ and NextLine cuts them into
 * lines, moving messages to messages_. Subscribing and publishing end with Ping, and messages that
 * come meanwhile wait there for NextWithHeaders.
 */
#include "Nats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

std::string NatsServerExecutable() {
  if (const char* exe = std::getenv("ZV_NATS_SERVER"); exe && *exe) return exe;
  // Debian puts it in /usr/sbin, which is not on every user's PATH.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    const std::string path = std::string(dir) + "nats-server";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "nats-server";
}

NatsServer::NatsServer(bool cluster, const std::vector<uint16_t>& routes,
                       const std::vector<std::string>& options)
    : port_(FreePort()) {
  args_ = {NatsServerExecutable(), "-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (cluster) {
    routePort_ = FreePort();
    args_.insert(args_.end(), {"--cluster_name", "zv", "--cluster",
                               "nats://127.0.0.1:" + std::to_string(routePort_)});
    std::string list;
    for (const uint16_t r : routes) {
      if (!list.empty()) list += ',';
      list += "nats://127.0.0.1:" + std::to_string(r);
    }
    if (!list.empty()) args_.insert(args_.end(), {"--routes", list});
  }
  args_.insert(args_.end(), options.begin(), options.end());
  Start();
}

// The ports are not put on the command line, only recorded here, so they must match what the file
// says.
NatsServer::NatsServer(const std::string& configFile, uint16_t port, uint16_t routePort)
    : port_(port), routePort_(routePort) {
  args_ = {NatsServerExecutable(), "-c", configFile};
  Start();
}

NatsServer::~NatsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NatsServer::Url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

// Does nothing while pid_ holds a server. On Linux the death signal set in the child fires when
// the thread that forked it ends, so call this from a thread that outlives the server.
void NatsServer::Start() {
  if (pid_ > 0) return;
  const std::string log = dir_.File("nats.log");
  // Its own log says when it is ready: a connection to the port could find another program
  // that took the port first.
  auto readyLines = [this] {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find("Server is ready"); at != std::string::npos;
         at = text.find("Server is ready", at + 1)) {
      ++n;
    }
    return n;
  };
  // The log is appended to across restarts and keeps old ready lines: after one earlier run this
  // is 1, and the loop below waits for a count of 2.
  const size_t readyBefore = readyLines();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test killed on a timeout runs no destructor: the server must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; the child
    // sees it by its changed parent.
    if (::getppid() != parent) ::_exit(125);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (readyLines() > readyBefore) return;
    int status = 0;
    // waitpid gives 0 while the child runs. Once it gives the pid, that number may be reused, so
    // pid_ is cleared before the throw.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(
          "nats-server ended at start (is it installed? scripts/deps "
          "--test installs it): " +
          dir_.Read("nats.log"));
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("nats-server did not listen on " + std::to_string(port_));
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server that ignores SIGTERM, or is stopped and cannot act on it, is killed after 5 seconds.
  const auto deadline = Clock::now() + 5s;
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

// The guard matters: pid_ is -1 after Stop, and kill with -1 would signal every process this user
// may signal.
void NatsServer::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string NatsServer::Log() const {
  return dir_.Exists("nats.log") ? dir_.Read("nats.log") : "";
}

NatsTap::NatsTap(uint16_t port) : fd_(ConnectLoopback(port)) {
  if (fd_ < 0) throw std::runtime_error("nats tap: cannot connect");
  Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"tap\",\"headers\":true}\r\n");
  // The server's opening INFO line is read and dropped here, as Ping skips lines other than PONG.
  Ping();
}

NatsTap::~NatsTap() {
  if (fd_ >= 0) ::close(fd_);
}

void NatsTap::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("nats tap: send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Makes one read of what has come. False means the deadline passed or poll failed; less than a
// whole millisecond left counts as passed.
bool NatsTap::Fill(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) throw std::runtime_error("nats tap: the server closed");
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

// The deadline is looked at only when more input is needed, so a line already buffered is still
// delivered after it.
std::optional<std::string> NatsTap::NextLine(Clock::time_point deadline) {
  for (;;) {
    const size_t end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      if (line == "PING") {
        Send("PONG\r\n");
        continue;
      }
      if (line.rfind("-ERR", 0) == 0) throw std::runtime_error("nats tap: " + line);
      const bool withHeaders = line.rfind("HMSG ", 0) == 0;
      if (withHeaders || line.rfind("MSG ", 0) == 0) {
        // MSG <subject> <sid> [reply-to] <bytes>, or HMSG ... <header bytes> <bytes>, then
        // the headers and payload and CR LF.
        const size_t last = line.rfind(' ');
        // The last field counts headers and payload together. In "HMSG a 1 12 17" it is 17 and the
        // field before it 12, so the payload is 5 bytes and the loop below waits for 19 with CR
        // LF.
        const size_t bytes = std::stoul(line.substr(last + 1));
        size_t headerBytes = 0;
        if (withHeaders) {
          const size_t before = line.rfind(' ', last - 1);
          headerBytes = std::stoul(line.substr(before + 1, last - before - 1));
        }
        while (in_.size() < bytes + 2) {
          // The line has already left in_, so the message could not be picked up later: this
          // throws instead of giving nullopt.
          if (!Fill(deadline)) throw std::runtime_error("nats tap: a message cut short");
        }
        messages_.push_back(
            {in_.substr(0, headerBytes), in_.substr(headerBytes, bytes - headerBytes)});
        in_.erase(0, bytes + 2);
        line = "MSG";
      }
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

// The server handles one client's commands in order, so its PONG shows that it has processed what
// was sent before.
void NatsTap::Ping() {
  Send("PING\r\n");
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    const auto line = NextLine(deadline);
    if (!line) throw std::runtime_error("nats tap: no PONG");
    if (*line == "PONG") return;
  }
}

void NatsTap::Subscribe(const std::string& subject) {
  Send("SUB " + subject + " " + std::to_string(++sids_) + "\r\n");
  Ping();
}

void NatsTap::Publish(const std::string& subject, std::string_view payload) {
  PublishAll(subject, {std::string(payload)});
}

void NatsTap::PublishWithHeaders(const std::string& subject, const Headers& headers,
                                 std::string_view payload) {
  // The first count in HPUB covers this block with its closing blank line, the second adds the
  // payload: with one header "A: b" and the payload "hi" they are 18 and 20.
  std::string head = "NATS/1.0\r\n";
  for (const auto& [key, value] : headers) head += key + ": " + value + "\r\n";
  head += "\r\n";
  Send("HPUB " + subject + " " + std::to_string(head.size()) + " " +
       std::to_string(head.size() + payload.size()) + "\r\n" + head + std::string(payload) +
       "\r\n");
  Ping();
}

void NatsTap::PublishAll(const std::string& subject, const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    out += "PUB " + subject + " " + std::to_string(p.size()) + "\r\n";
    out += p;
    out += "\r\n";
    if (out.size() > 1024 * 1024) {
      Send(out);
      out.clear();
    }
  }
  Send(out);
  Ping();
}

std::optional<std::string> NatsTap::NextMessage(Timeout timeout) {
  auto message = NextWithHeaders(timeout);
  if (!message) return std::nullopt;
  return std::move(message->payload);
}

std::optional<NatsTap::Message> NatsTap::NextWithHeaders(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  // Messages queued earlier come at once, even with a zero timeout.
  while (messages_.empty()) {
    if (!NextLine(deadline)) return std::nullopt;
  }
  Message message = std::move(messages_.front());
  messages_.erase(messages_.begin());
  return message;
}

std::string NatsTap::Message::Header(const std::string& key) const {
  // The leading CR LF ties the key to the start of a line: "Id" does not match inside "Msg-Id".
  // The search minds case and gives the first of several.
  const std::string head = "\r\n" + key + ": ";
  const size_t at = headers.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return headers.substr(from, headers.find("\r\n", from) - from);
}
