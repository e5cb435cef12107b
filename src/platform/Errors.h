// Failures raised by the platform layer. Messages are GBK texts for the operator.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be opened, created, read or written.
class EFileError : public Exception {
 public:
  using Exception::Exception;
};

// The settings file could not be written.
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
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
}  // namespace Application
