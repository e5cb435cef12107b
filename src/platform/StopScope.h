// Long work on a helper thread that can be called off. The thread names its stop token for the
// time of the work, and the work's long loops ask now and then; on any other thread asking
// never throws. So a 100 MB settings file being read and indexed does not hold up a stop.
#pragma once

#include <stop_token>

// Thrown when the work has been called off. Not a std::exception, so that no handler of
// failures takes a call-off for a failure to report.
struct TStopRequested {};

// For its lifetime, ThrowIfStopRequested on this thread answers to token.
class TStopScope {
 public:
  explicit TStopScope(std::stop_token token);
  ~TStopScope();
  TStopScope(const TStopScope&) = delete;
  TStopScope& operator=(const TStopScope&) = delete;

 private:
  std::stop_token token_;
  const std::stop_token* outer_;
};

// Throws TStopRequested when the work of this thread has been called off.
void ThrowIfStopRequested();

// For loops: asks once every 65536 calls, so that asking costs nothing that shows.
class TStopPoll {
 public:
  void operator()() {
    if ((++count_ & 0xFFFF) == 0) ThrowIfStopRequested();
  }

 private:
  unsigned count_ = 0;
};
