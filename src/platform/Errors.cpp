/*
 * Sends a failure's text to the installed handler, or without one to standard error as UTF-8. The
 * public calls that report meet in one routine, which reads the handler and the output style from
 * function-local statics.
 */
#include "platform/Errors.h"

#include <cstdio>
#include <utility>

#include "platform/CodePage.h"

namespace Application {
namespace {
TErrorHandler& Handler() {
  static TErrorHandler handler;
  return handler;
}

struct TStandardError {
  bool logIsHere = false;
  std::string prefix;
};
TStandardError& StandardError() {
  static TStandardError style;
  return style;
}

void Show(const std::string& gbkMessage, bool logged) {
  if (Handler()) {
    // Logged failures reach the handler too; the logged flag matters only below.
    Handler()(gbkMessage);
    return;
  }
  const TStandardError& style = StandardError();
  if (logged && style.logIsHere) return;
  std::fprintf(stderr, "%s%s\n", style.prefix.c_str(), CodePage::ToUtf8(gbkMessage).c_str());
  std::fflush(stderr);
}
}  // namespace

void SetErrorHandler(TErrorHandler handler) {
  Handler() = std::move(handler);
}

void SetStandardError(bool logIsHere, std::string prefix) {
  StandardError() = {logIsHere, std::move(prefix)};
}

void ShowError(const std::string& gbkMessage) {
  Show(gbkMessage, false);
}

void ShowLoggedError(const std::string& gbkMessage) {
  Show(gbkMessage, true);
}

void HandleException(const std::exception& e) {
  // The exception's text is passed on as GBK, without conversion.
  ShowError(e.what());
}

}  // namespace Application
