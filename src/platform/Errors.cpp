#include "Errors.h"

#include <cstdio>

#include "CodePage.h"

namespace Application {
namespace {
TErrorHandler& Handler() {
  static TErrorHandler handler;
  return handler;
}
}  // namespace

void SetErrorHandler(TErrorHandler handler) {
  Handler() = std::move(handler);
}

void ShowError(const std::string& gbkMessage) {
  if (Handler()) {
    Handler()(gbkMessage);
  } else {
    std::fprintf(stderr, "%s\n", CodePage::ToUtf8(gbkMessage).c_str());
    std::fflush(stderr);
  }
}

void HandleException(const std::exception& e) {
  ShowError(e.what());
}

}  // namespace Application
