// The operator's log: producers append under LogLock; a 500 ms pump on the window's thread
// stamps the pending entries and moves them into the view.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern std::mutex LogLock;
extern std::deque<std::string> LogQueue;  // GBK entries, oldest first, without timestamps

// Appends one entry (GBK). Safe from any thread; touches nothing but LogQueue.
void AddLogMsg(std::string_view text);

// Takes every pending entry out of LogQueue, oldest first.
std::vector<std::string> TakePendingLog();

struct TLocalTime {
  int Year = 1970, Month = 1, Day = 1;
  int Hour = 0, Minute = 0, Second = 0;
};
using TClock = std::function<TLocalTime()>;
TLocalTime LocalNow();

// "2026-12-16 08:05:09"; the date alone when the time of day is exactly 00:00:00.
std::string FormatLogTimestamp(const TLocalTime& t);
// "[" + timestamp + "] " + entry.
std::string MakeLogLine(const TLocalTime& t, std::string_view entry);

// The view the pump writes into. Lines are GBK.
class ILogView {
 public:
  virtual ~ILogView() = default;
  virtual void AppendLine(const std::string& line) = 0;
  // Lines as displayed: a wrapped entry counts once per displayed piece.
  virtual int DisplayedLineCount() const = 0;
  virtual void Clear() = 0;
};

// A view holding more lines than this is emptied at the end of the pump's tick.
constexpr int MaxLogViewLines = 500;

// Moves every pending entry into the view, each stamped with the clock read afresh, then
// empties the view when it displays more than MaxLogViewLines lines. If the view fails, the
// lock is released, the entries stay pending and the failure goes to the caller.
void PumpLog(ILogView& view, const TClock& clock);

// "当前连接数:" followed by the count.
std::string ConnectCountCaption(int count);
