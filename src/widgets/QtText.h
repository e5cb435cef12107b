// GBK bytes as a Qt string and back: the one way across for every text that meets Qt.
// Needs Qt Core only, so that the window, the dialog and the widgets they share may use it.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

// Bytes that do not decode are shown as U+FFFD.
inline QString FromGbk(std::string_view gbk) {
  const std::string utf8 = CodePage::ToUtf8(gbk);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Characters GBK cannot hold become '?'.
inline std::string ToGbk(const QString& text) {
  return CodePage::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                 static_cast<size_t>(text.size())));
}
