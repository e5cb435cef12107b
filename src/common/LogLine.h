// A log line as it leaves the queue: stamped with the local time, and shown to the operator in
// UTF-8 with whatever a peer sent that could forge a line or drive a terminal escaped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
