// The operator's log: producers append under LogLock; a pump on the event loop's thread
// stamps the pending entries and moves them to standard output and into the view.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// How much a line matters, as the system journal ranks it: an error (a failed start, a file
// that cannot be read), a warning (a setting used otherwise than as written), the rest.
enum class TLogLevel { kInfo, kWarning, kError };

struct TLogEntry {
  std::string Text;  // GBK, without timestamp
  TLogLevel Level = TLogLevel::kInfo;
};

// The operator's log on its way out: the entries (GBK, without timestamps) that producers have
// added and the pump has not yet moved, oldest first. One object, made by the program and handed
// to everything that logs and to the pump that moves the lines on; its lock (LogLock) is the
// only one producers take, so AddLogMsg is safe from any thread.
class TLogQueue {
 public:
  // The most it holds, in bytes of text: a flood of long lines that the pump cannot keep up
  // with costs lines, counted and reported, never the server's memory.
  static constexpr size_t kMaxPendingBytes = 16 * 1024 * 1024;

  // Appends one entry. Touches nothing but the queue. When it is full, the entry is dropped and
  // counted.
  void AddLogMsg(std::string_view text, TLogLevel level = TLogLevel::kInfo);

  // Takes pending entries, oldest first: at most maxEntries, and once one is taken, no more
  // than maxBytes of text. When entries were dropped, an entry that says how many comes first.
  std::vector<TLogEntry> TakePendingEntries(size_t maxEntries = SIZE_MAX,
                                            size_t maxBytes = SIZE_MAX);
  // The same, the texts alone.
  std::vector<std::string> TakePending(size_t maxEntries = SIZE_MAX, size_t maxBytes = SIZE_MAX);

  void Clear();
  bool HasPending() const;

  // Called when an entry is added to an empty queue, under the lock and on the thread that
  // logs: it should only post a wake-up to whoever moves the entries on. Empty: nobody.
  void SetWakeup(std::function<void()> wakeup);

 private:
  mutable std::mutex LogLock;
  std::deque<TLogEntry> entries_;
  size_t pendingBytes_ = 0;
  size_t dropped_ = 0;
  std::function<void()> wakeup_;
};

struct TLocalTime {
  int Year = 1970, Month = 1, Day = 1;
  int Hour = 0, Minute = 0, Second = 0;

  friend bool operator==(const TLocalTime&, const TLocalTime&) = default;
};
using TClock = std::function<TLocalTime()>;
TLocalTime LocalNow();

// "2026-12-16 08:05:09"; the date alone when the time of day is exactly 00:00:00.
std::string FormatLogTimestamp(const TLocalTime& t);
// "[" + timestamp + "] " + entry.
std::string MakeLogLine(const TLocalTime& t, std::string_view entry);

// A GBK log line as the operator sees it, in UTF-8: every control byte other than tab, and
// DEL, is shown as \xNN, so that text from a peer can neither break the line nor drive the
// terminal; so is a lead byte standing alone before one. The bytes relayed to peers are not
// touched by this.
std::string LogLineForDisplay(std::string_view gbkLine);
// The same, appended to line.
void AppendForDisplay(std::string& line, std::string_view gbkLine);

// Appends a peer's text with a lead byte left alone at its end shown as \xNN: in a log line,
// whatever follows it (the "]" after a sender's name) would otherwise be read as its second byte.
void AppendShowingLoneLeadByte(std::string& line, std::string_view gbk);

// The view the pump writes into. Lines are UTF-8, as LogLineForDisplay gives them.
class ILogView {
 public:
  virtual ~ILogView() = default;
  // Lines as displayed: a wrapped entry counts once per displayed piece.
  virtual int DisplayedLineCount() const = 0;
  // How many displayed lines these lines would take; once that is known to pass `limit`, any
  // number above it (measuring further would be wasted).
  virtual int DisplayedLinesOf(const std::vector<std::string>& lines, int limit) const = 0;
  // Appends the lines, in one edit; they take `displayed` lines (DisplayedLinesOf).
  virtual void AppendLines(const std::vector<std::string>& lines, int displayed) = 0;
  virtual void Clear() = 0;
};

// A view holding more lines than this is emptied at the end of the pump's tick.
constexpr int MaxLogViewLines = 500;

// Hands a batch of stamped lines to the view: appended in one edit, or, when the view would
// then display more than MaxLogViewLines lines, the view emptied instead, since it would be
// emptied at the end of the tick anyway. Only what the view keeps is ever rendered.
void ShowInLogView(ILogView& view, const std::vector<std::string>& lines);

// "当前连接数:" followed by the count.
std::string ConnectCountCaption(int count);
