// What the status page's answers share in writing text: HTML escaping, times in UTC, and GBK
// as the page shows it. For StatusSnapshot.cpp (JSON and metrics) and StatusPage.cpp (the page).
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

namespace status_text {

// Text for HTML, its markup characters escaped.
void AppendEscaped(std::string& out, std::string_view text);
// A time in milliseconds since the epoch, as ISO 8601 in UTC.
std::string IsoUtc(int64_t ms);
// GBK as the page shows it.
QString Utf8(std::string_view gbk);

}  // namespace status_text
