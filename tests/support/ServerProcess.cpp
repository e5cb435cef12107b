/*
 * Copies an executable into a test folder, forks it with two pipes and follows it through its
 * output and exit status. RunAs and OneStream set up what Start reads, so they must come before
 * it. A positive pid_ means a child not yet reaped, and Signal, Wait and the destructor act only
 * on that. NextLine is the one reader of standard output: WaitForEntry and ReadToEnd go through
 * it, and it keeps each line in lines_ for Entries.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

std::string BinDir() {
  const char* dir = std::getenv("ZV_BIN_DIR");
  return std::string(dir && *dir ? dir : ZV_BUILD_BIN_DIR) + "/";
}

std::string RelayExecutable() {
  const char* exe = std::getenv("ZV_RELAY_EXE");
  return exe && *exe ? exe : "zorvan-broadcast";
}

// The first "] " ends the timestamp: "[12:00:00] ready" gives "ready", while "[ready]" comes back
// whole.
std::string LogEntryOf(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  const size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// The folder is kept by reference, so the TempDir must outlive this object.
ServerProcess::ServerProcess(const TempDir& dir, const std::string& executable) : dir_(dir) {
  exe_ = dir.File(executable);
  std::filesystem::copy_file(BinDir() + executable, exe_,
                             std::filesystem::copy_options::overwrite_existing);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ServerProcess::RunAs(const std::string& user) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user);
  user_ = user;
  group_ = std::to_string(pw->pw_gid);
  using std::filesystem::perms;
  // mkdtemp opens the folder to its owner alone; this makes it 0755, so that the other user can
  // enter it.
  std::filesystem::permissions(dir_.Path(), perms::owner_all | perms::group_read |
                                                perms::group_exec | perms::others_read |
                                                perms::others_exec);
}

void ServerProcess::Start(const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  std::vector<std::string> argsCopy;
  if (!user_.empty()) {
    // The parent-death signal is cleared when the user changes: setpriv sets it again.
    argsCopy = {"--reuid=" + user_, "--regid=" + group_, "--init-groups", "--pdeathsig", "KILL",
                exe_};
  }
  std::string setpriv = "/usr/bin/setpriv";
  std::vector<char*> argv{user_.empty() ? exe_.data() : setpriv.data()};
  argsCopy.insert(argsCopy.end(), args.begin(), args.end());
  // argv points into the strings of argsCopy, so the arguments are all inserted first: a later
  // insertion could move them.
  for (std::string& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test starts. The copies dup2 makes
  // lose the flag, so the server keeps just those.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envCopy = env;
  if (journal_) {
    struct stat st {};
    fstat(out[1], &st);
    envCopy.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                      std::to_string(st.st_ino));
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test killed on a timeout runs no destructor: the server must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // shows that.
    if (getppid() != parent) _exit(125);
    dup2(out[1], 1);
    // With one stream nothing holds the error pipe's write end after exec, so Stderr() gives an
    // empty string.
    dup2(oneStream_ ? out[1] : err[1], 2);
    // Headless, as on a server box.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    // As under a service manager, which sets none.
    unsetenv("XDG_RUNTIME_DIR");
    // Set after the clearing above, so a test can put DISPLAY back. The first '=' splits: "A=b=c"
    // sets A to "b=c".
    for (const std::string& e : envCopy) {
      const size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
    }
    if (chdir(dir_.Path().c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output copied from the test process. Statuses
    // 125, 126 and 127 tell a lost parent, a failed chdir and a failed exec apart.
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of output and eof_ would
  // stay false.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Checked after waitpid, so even a zero timeout notices a process that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // A death by signal is told as a shell does: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> ServerProcess::NextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even after the end of output or with no time left.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    }
  }
}

bool ServerProcess::WaitForEntry(const std::string& entry, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto line = NextLine(left);
    // The end of output also lands here, so a server that dies early fails the wait at once.
    if (!line) return false;
    if (LogEntryOf(*line) == entry) return true;
  }
}

std::vector<std::string> ServerProcess::Entries() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(LogEntryOf(line));
  return out;
}

void ServerProcess::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!NextLine(left)) return;
  }
}

std::string ServerProcess::Stderr() {
  std::string text;
  char buf[4096];
  for (;;) {
    // The pipe does not block, so this stops at what is there now. Text is given once: a second
    // call returns only what came since.
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}
