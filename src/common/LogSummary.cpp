/*
 * Thins out storms of similar lines: Log either passes a line to the queue or counts it under its
 * kind, and Summarise later turns the counts into lines. No timer runs here. The owner learns from
 * the onHeld_ callback that something is counted, asks Due for the time and calls Flush then; Log
 * itself also summarises a window it finds ended.
 */
#include "common/LogSummary.h"

#include <algorithm>

#include "common/LogQueue.h"

TLogSummary::TLogSummary(TLogQueue& log, size_t firstLines, std::chrono::milliseconds window,
                         TSummaryText summary, TClock clock)
    : log_(log),
      firstLines_(firstLines),
      window_(window),
      summary_(std::move(summary)),
      clock_(std::move(clock)) {}

TLogSummary::TKind& TLogSummary::KindOf(int id) {
  for (TKind& k : kinds_) {
    if (k.id == id) return k;
  }
  // Growing the vector may move every kind, so a TKind reference must not be kept across a call
  // that can add one.
  kinds_.emplace_back();
  kinds_.back().id = id;
  return kinds_.back();
}

bool TLogSummary::AnyHeld() const {
  return std::any_of(kinds_.begin(), kinds_.end(), [](const TKind& k) { return k.Holds(); });
}

bool TLogSummary::Log(int kind, std::string_view subject, std::string_view line) {
  const TTime now = clock_();
  TKind& k = KindOf(kind);
  if (now >= k.end) {
    // A flush that comes late must not let this line pass its summary.
    if (k.Holds()) {
      Summarise(k, now);
    } else {
      k.end = now + window_;
      k.logged = 0;
    }
  }
  if (k.logged < firstLines_) {
    ++k.logged;
    log_.AddLogMsg(line, level_);
    return true;
  }
  // Asked before this line is counted, as afterwards it would always be false. The callback waits
  // until the count is in, so that Due already has a time to give.
  const bool first = !AnyHeld();
  const auto held = std::find_if(k.held.begin(), k.held.end(),
                                 [subject](const auto& h) { return h.first == subject; });
  if (held != k.held.end()) {
    ++held->second;
  } else if (k.held.size() < kSubjectsPerKind) {
    k.held.emplace_back(subject, 1);
  } else {
    ++k.others;
  }
  if (first && onHeld_) onHeld_();
  return false;
}

std::optional<TLogSummary::TTime> TLogSummary::Due() const {
  std::optional<TTime> due;
  for (const TKind& k : kinds_) {
    if (k.Holds() && (!due || k.end < *due)) due = k.end;
  }
  return due;
}

void TLogSummary::Summarise(TKind& k, TTime now) {
  for (const auto& [subject, count] : k.held) {
    log_.AddLogMsg(summary_(k.id, subject, count), level_);
  }
  // With ten subjects of one line each, eight get their own summary and this one reports 2.
  if (k.others > 0) log_.AddLogMsg(summary_(k.id, {}, k.others), level_);
  k.held.clear();
  k.others = 0;
  // Still storming, as far as anyone knows: the next window writes no first lines.
  k.end = now + window_;
  // If nothing is counted in that window, the next Log after its end sets this back to 0.
  k.logged = firstLines_;
}

void TLogSummary::Flush() {
  const TTime now = clock_();
  for (TKind& k : kinds_) {
    if (k.Holds() && now >= k.end) Summarise(k, now);
  }
}

void TLogSummary::FlushAll() {
  const TTime now = clock_();
  for (TKind& k : kinds_) {
    if (k.Holds()) Summarise(k, now);
  }
}
