// The relay's command line, the same in both executables, parsed with QCommandLineParser
// before any application object exists (the window build decides on its platform from it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Exit statuses of both executables.
enum TExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,  // the settings could not be read or the automatic start failed
  kExitUsage = 2,   // bad command line: nothing was started
};

struct TRunOptions {
  std::string configDir;  // absolute, with a trailing '/'; empty: the executable's folder
  std::optional<uint16_t> port;
  std::optional<uint16_t> statusPort;
  std::optional<std::string> statusAddress;  // dotted IPv4
  bool headless = false;                     // the window build without a window
  bool checkConfig = false;                  // read the settings, say what a start would, and end
};

struct TCommandLine {
  // Set: run with these options. Unset: end at once with status (help, version, usage).
  std::optional<TRunOptions> options;
  int status = kExitOk;
};

// Parses the arguments after the program name. --help and --version print to standard output,
// a usage error to standard error. --headless means something to the window build only.
TCommandLine ParseCommandLine(const std::vector<std::string>& args, const char* program,
                              bool windowBuild);
TCommandLine ParseCommandLine(int argc, char** argv, const char* program, bool windowBuild);
