// Failures raised by the platform layer. Messages are GBK texts for the operator.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be reached or written: which one (a UTF-8 path, empty when unknown) and the
// system's errno behind it (0 when there is none, as for a bound passed), so that a caller can
// tell the operator why in words of its own.
class EFileFailure : public Exception {
 public:
  explicit EFileFailure(const std::string& message, std::string path = {}, int sysError = 0)
      : Exception(message), path_(std::move(path)), sysError_(sysError) {}
  const std::string& Path() const { return path_; }
  int SysError() const { return sysError_; }

 private:
  std::string path_;
  int sysError_;
};

// A file could not be opened, created, read or written.
class EFileError : public EFileFailure {
 public:
  using EFileFailure::EFileFailure;
};

// The settings file could not be written.
class EIniFileException : public EFileFailure {
 public:
  using EFileFailure::EFileFailure;
};

// The socket layer failed where its caller asked it to raise.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// Where a failure that no handler caught ends up: the application's error box, or
// standard error when there is no screen. Event sources of the platform layer (socket
// notifications, timers) call this instead of letting a failure escape the event loop.
namespace Application {
using TErrorHandler = std::function<void(const std::string& gbkMessage)>;
void SetErrorHandler(TErrorHandler handler);
void HandleException(const std::exception& e);
void ShowError(const std::string& gbkMessage);
// A failure that is in the operator's log too: as ShowError, except that without a handler
// it is not written again where standard error is the log's own stream (SetStandardError).
void ShowLoggedError(const std::string& gbkMessage);

// How standard error is written when no handler is set: `logIsHere`, it is the stream the log
// goes to (2>&1, the journal), so a failure already logged is not written twice; `prefix` goes
// before each line (the journal's priority).
void SetStandardError(bool logIsHere, std::string prefix);
}  // namespace Application
