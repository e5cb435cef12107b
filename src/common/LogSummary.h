// Lines that come in storms (a peer refused hundreds of times a second) are written as they are
// only a few at a time; the rest are counted and summed up in one line, so that a storm cannot
// push everything else out of the log.
//
// Each kind of line has a window: its first lines within the window are written, the others
// are counted per subject (an address) and summed up when the window ends. A kind still
// storming at that moment goes on being counted for another window, so a storm that lasts
// writes a summary per window and nothing more; after a window without lines of the kind, the
// first lines are written again.
//
// Not thread safe, but in loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TLogQueue;
enum class TLogLevel;

class TLogSummary {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  using TClock = std::function<TTime()>;
  // The line that sums up `count` lines of this kind about this subject. The subject is empty
  // for the lines about subjects past kSubjectsPerKind.
  using TSummaryText =
      std::function<std::string(int kind, std::string_view subject, uint64_t count)>;

  // Subjects counted one by one in a window; the lines about any others are counted together.
  static constexpr size_t kSubjectsPerKind = 8;

  // Lines and summaries go to log.
  TLogSummary(TLogQueue& log, size_t firstLines, std::chrono::milliseconds window,
              TSummaryText summary, TClock clock = std::chrono::steady_clock::now);

  // The priority of the lines and summaries (info unless told).
  void SetLevel(TLogLevel level) { level_ = level; }

  // Called when a line is counted while no other is: the moment to arm a flush for Due().
  void SetOnHeld(std::function<void()> onHeld) { onHeld_ = std::move(onHeld); }

  // Logs the line, or counts it. True when it was logged.
  bool Log(int kind, std::string_view subject, std::string_view line);

  // When the first window with counted lines ends; nothing while no line is counted.
  std::optional<TTime> Due() const;
  // Logs the summaries of the windows that have ended.
  void Flush();
  // Logs every summary now, ended or not: the lines must not be lost (the service stops).
  void FlushAll();

 private:
  struct TKind {
    int id = 0;
    TTime end{};
    size_t logged = 0;
    std::vector<std::pair<std::string, uint64_t>> held;
    uint64_t others = 0;

    bool Holds() const { return !held.empty() || others > 0; }
  };

  TKind& KindOf(int id);
  bool AnyHeld() const;
  // Logs the kind's summaries; the kind goes on counting for one more window from `now`.
  void Summarise(TKind& kind, TTime now);

  TLogQueue& log_;
  const size_t firstLines_;
  const std::chrono::milliseconds window_;
  const TSummaryText summary_;
  const TClock clock_;
  std::function<void()> onHeld_;
  TLogLevel level_{};
  std::vector<TKind> kinds_;
};
