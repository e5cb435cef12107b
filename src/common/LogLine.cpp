/*
 * Builds log lines in two independent steps: stamping puts a bracketed local time before an entry
 * and leaves its bytes alone, while display conversion turns a GBK line into UTF-8 with control
 * bytes spelled out. Escaping works on the GBK bytes, before conversion, because there it can tell
 * which bytes pair up. The only state kept between calls is the clock's cache, one per thread, so
 * it needs no lock.
 */
#include "common/LogLine.h"

#include <cstdio>
#include <ctime>

#include "platform/CodePage.h"
#include "platform/Text.h"

TLocalTime LocalNow() {
  // Asked for every line moved, thousands a second: the calendar is worked out once a second.
  thread_local std::time_t last = -1;
  thread_local TLocalTime local;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 11 is December 2026.
    local = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    last = now;
  }
  return local;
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
  // The 3 is for "[", "]" and the space.
  line.reserve(stamp.size() + 3 + entry.size());
  line.append("[").append(stamp).append("] ").append(entry);
  return line;
}

void AppendForDisplay(std::string& line, std::string_view gbkLine) {
  const auto isControl = [](unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; };
  size_t controls = 0;
  for (const char ch : gbkLine) controls += isControl(static_cast<unsigned char>(ch)) ? 1 : 0;
  if (controls == 0) {
    CodePage::AppendAsUtf8(line, gbkLine);
    return;
  }
  std::string shown;
  // A control byte can turn two bytes into \xNN, itself and a lead byte before it, each growing by
  // three: 6 more at most, so 7 is enough.
  shown.reserve(gbkLine.size() + 7 * controls);
  for (size_t i = 0; i < gbkLine.size(); ++i) {
    const auto b = static_cast<unsigned char>(gbkLine[i]);
    const bool beforeControl =
        i + 1 < gbkLine.size() && isControl(static_cast<unsigned char>(gbkLine[i + 1]));
    if (isControl(b)) {
      AppendHexEscape(shown, b);
    } else if (CodePage::IsLeadByte(b) && beforeControl) {
      // A control byte is never a second byte, so this lead byte stands alone; left as it is,
      // it would take the backslash of the next escape as its second byte.
      AppendHexEscape(shown, b);
    } else if (CodePage::IsLeadByte(b) && i + 1 < gbkLine.size()) {
      // Both bytes go together, so that the second is never tested as a lead byte itself.
      shown.append(gbkLine.substr(i, 2));
      ++i;
    } else {
      shown += static_cast<char>(b);
    }
  }
  CodePage::AppendAsUtf8(line, shown);
}

std::string LogLineForDisplay(std::string_view gbkLine) {
  std::string line;
  AppendForDisplay(line, gbkLine);
  return line;
}

void AppendShowingLoneLeadByte(std::string& line, std::string_view gbk) {
  // Pairs must be walked from the start, since a second byte can look like a lead byte. B0 A1
  // takes i from 0 to 2, the size, so nothing stands alone; B0 A1 B0 stops at 2 with one byte
  // left, which is escaped.
  size_t i = 0;
  while (i + 1 < gbk.size()) i += CodePage::IsLeadByte(static_cast<unsigned char>(gbk[i])) ? 2 : 1;
  if (i + 1 == gbk.size() && CodePage::IsLeadByte(static_cast<unsigned char>(gbk[i]))) {
    line.append(gbk.substr(0, i));
    AppendHexEscape(line, static_cast<unsigned char>(gbk[i]));
  } else {
    line.append(gbk);
  }
}
