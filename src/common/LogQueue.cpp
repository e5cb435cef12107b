#include "LogQueue.h"

#include <cstdio>
#include <ctime>

#include "CodePage.h"

std::mutex LogLock;
std::deque<std::string> LogQueue;

void AddLogMsg(std::string_view text) {
  std::lock_guard<std::mutex> guard(LogLock);
  LogQueue.emplace_back(text);
}

std::vector<std::string> TakePendingLog() {
  std::lock_guard<std::mutex> guard(LogLock);
  std::vector<std::string> out(std::make_move_iterator(LogQueue.begin()),
                               std::make_move_iterator(LogQueue.end()));
  LogQueue.clear();
  return out;
}

TLocalTime LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string FormatLogTimestamp(const TLocalTime& t) {
  char buf[64];
  if (t.Hour == 0 && t.Minute == 0 && t.Second == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.Year, t.Month, t.Day);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
  }
  return buf;
}

std::string MakeLogLine(const TLocalTime& t, std::string_view entry) {
  const std::string stamp = FormatLogTimestamp(t);
  std::string line;
  line.reserve(stamp.size() + 3 + entry.size());
  line.append("[").append(stamp).append("] ").append(entry);
  return line;
}

void PumpLog(ILogView& view, const TClock& clock) {
  {
    std::lock_guard<std::mutex> guard(LogLock);
    for (const auto& entry : LogQueue) view.AppendLine(MakeLogLine(clock(), entry));
    LogQueue.clear();
  }
  if (view.DisplayedLineCount() > MaxLogViewLines) view.Clear();
}

std::string ConnectCountCaption(int count) {
  static const std::string kPrefix = Gbk("当前连接数:");
  return kPrefix + std::to_string(count);
}
