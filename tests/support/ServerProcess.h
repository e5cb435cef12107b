// The built server run as a black box: a copy of the executable alone in a fresh folder (so
// that it uses that folder's settings files), headless, its standard output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

// The relay executable under test: the environment's ZV_RELAY_EXE, or zorvan-broadcast, so that
// every end-to-end test runs against the window build and against the build without a window.
std::string RelayExecutable();

class ServerProcess {
 public:
  // Copies the executable named (from the build's bin folder) into the folder.
  explicit ServerProcess(const TempDir& dir, const std::string& executable = RelayExecutable());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Before Start: the copy runs as this user (through setpriv, so the test must be root), its
  // folder opened to everyone so that the user can run it.
  void RunAs(const std::string& user);
  // Before Start: standard error goes into the standard output pipe (as with 2>&1), and, with
  // journal, JOURNAL_STREAM names that pipe, as a service manager does for its journal.
  void OneStream(bool journal) {
    oneStream_ = true;
    journal_ = journal;
  }

  // Runs the copy with these arguments; each "NAME=VALUE" of env is set in its environment
  // after the display variables are cleared ("NAME=" sets it empty).
  void Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or nullopt if the process has not ended within the timeout (it is then
  // killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next line of standard output (UTF-8, without the line end), or nullopt on timeout
  // or end of output.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until one whose text after the timestamp equals `entry`; false on timeout.
  bool WaitForEntry(const std::string& entry,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  // The entries (text after "[timestamp] ") of every line read so far.
  std::vector<std::string> Entries() const;
  std::string Stderr();
  // Reads standard output to its end (the process has ended or closed it), at most timeout.
  void ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Where the copy of the executable is.
  const std::string& Executable() const { return exe_; }

 private:
  const TempDir& dir_;
  std::string exe_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string user_, group_;
  bool oneStream_ = false, journal_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The text after "[timestamp] ", or the whole line when it does not have that shape.
std::string LogEntryOf(const std::string& line);

// The folder of the built programs.
std::string BinDir();
