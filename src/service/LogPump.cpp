#include "service/LogPump.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "service/LogStreams.h"
#include "service/StdoutWriter.h"
#include "common/LogLine.h"
#include "common/LogDisplay.h"

std::string DroppedLogLine(size_t dropped) {
  static const std::string kHead = Gbk("标准输出未被读取，丢失日志 ");
  static const std::string kTail = Gbk(" 行");
  return LogLineForDisplay(MakeLogLine(LocalNow(), kHead + std::to_string(dropped) + kTail));
}

TLogPump::TLogPump(TLogQueue& log, TStdoutWriter* out, TClock clock)
    : log_(log), out_(out), clock_(std::move(clock)) {
  timer_.setObjectName(QStringLiteral("Timer1"));
  timer_.setParent(this);
  timer_.setSingleShot(true);
  timer_.setInterval(kInterval);
  connect(&timer_, &QTimer::timeout, this, &TLogPump::Turn);
  // From any thread: only a wake-up is posted, the timer is armed on the loop's thread.
  log_.SetWakeup([this] { QMetaObject::invokeMethod(this, &TLogPump::Arm, Qt::QueuedConnection); });
  if (log_.HasPending()) Arm();
}

TLogPump::~TLogPump() {
  log_.SetWakeup(nullptr);
}

void TLogPump::Arm() {
  if (!timer_.isActive()) timer_.start(kInterval);
}

std::vector<std::string> TLogPump::Stamp(const std::vector<TLogEntry>& entries,
                                         std::string& out, bool& urgent) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  urgent = false;
  for (const TLogEntry& entry : entries) {
    // A busy log moves thousands of lines in the same second: their stamp is made once.
    const TLocalTime now = clock_();
    if (stampHead_.empty() || !(now == stampTime_)) {
      stampHead_ = MakeLogLine(now, {});
      stampTime_ = now;
    }
    std::string& line = lines.emplace_back();
    line.reserve(stampHead_.size() + entry.Text.size() * 3 / 2);
    line = stampHead_;  // ASCII, the same in UTF-8
    AppendForDisplay(line, entry.Text);
    if (priorities_) out += JournalPrefix(entry.Level);
    out += line;
    out += '\n';
    urgent = urgent || entry.Level == TLogLevel::kError;
  }
  return lines;
}

void TLogPump::WriteOut(const std::string& out, size_t lines, bool urgent) {
  if (!out_) return;
  // The reason for a failed start is never among the lines a slow reader costs.
  if (urgent) {
    out_->WriteUrgent(out, lines);
  } else {
    out_->Write(out, lines);
  }
}

void TLogPump::Turn() {
  const std::vector<TLogEntry> entries = log_.TakePendingEntries(kTurnLimit, kTurnBytes);
  if (!entries.empty()) {
    std::string out;
    bool urgent = false;
    const std::vector<std::string> lines = Stamp(entries, out, urgent);
    WriteOut(out, lines.size(), urgent);
    if (view_) ShowInLogView(*view_, lines);
    if (tap_) tap_(lines);
  }
  // A flood is worked off a batch per turn of the loop, between the peers' events.
  if (log_.HasPending()) timer_.start(0);
}

void TLogPump::FlushToStdout() {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  // The last lines of a run matter most: a reader that is only slow gets a moment to make room.
  if (out_) out_->Flush(kExitWait);
  for (;;) {
    const std::vector<TLogEntry> entries = log_.TakePendingEntries(kTurnLimit, kTurnBytes);
    if (entries.empty()) break;
    std::string out;
    bool urgent = false;
    const std::vector<std::string> lines = Stamp(entries, out, urgent);
    WriteOut(out, lines.size(), urgent);
  }
  if (out_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    out_->Close(std::max(left, std::chrono::milliseconds(0)));
  }
}
