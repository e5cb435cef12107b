#include "common/LogDisplay.h"

#include "platform/CodePage.h"

void ShowInLogView(ILogView& view, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const int shown = view.DisplayedLineCount();
  // Every line takes at least one displayed line: past the limit without measuring any.
  if (shown + static_cast<long>(lines.size()) > MaxLogViewLines) {
    view.Clear();
    return;
  }
  const int displayed = view.DisplayedLinesOf(lines, MaxLogViewLines - shown);
  if (shown + displayed > MaxLogViewLines) {
    view.Clear();
    return;
  }
  view.AppendLines(lines, displayed);
}

std::string ConnectCountCaption(int count) {
  static const std::string kPrefix = Gbk("当前连接数:");
  return kPrefix + std::to_string(count);
}
