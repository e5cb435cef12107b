// A TLogSummary and the timer that writes its summaries when their window ends. The timer runs
// only while lines are held back: a relay with nothing to sum up is never woken by it.
// Not thread safe, but in loop.
#pragma once

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <optional>

#include "common/LogSummary.h"

class TTimedLogSummary {
 public:
  TTimedLogSummary(TLogQueue& log, size_t firstLines, std::chrono::milliseconds window,
                   TLogSummary::TSummaryText text)
      : summary_(log, firstLines, window, std::move(text)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      summary_.Flush();
      Arm();
    });
    summary_.SetOnHeld([this] { Arm(); });
  }
  TTimedLogSummary(const TTimedLogSummary&) = delete;
  TTimedLogSummary& operator=(const TTimedLogSummary&) = delete;

  TLogSummary& Summary() { return summary_; }
  bool Log(int kind, std::string_view subject, std::string_view line) {
    return summary_.Log(kind, subject, line);
  }
  void FlushAll() {
    timer_.stop();
    summary_.FlushAll();
  }

 private:
  void Arm() {
    const std::optional<TLogSummary::TTime> due = summary_.Due();
    if (!due || timer_.isActive()) return;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    timer_.start(std::max(wait, std::chrono::milliseconds(0)));
  }

  TLogSummary summary_;
  QTimer timer_;
};
