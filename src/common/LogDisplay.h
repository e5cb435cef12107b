// What the window shows of the log and the connections: the view the pump writes into, and the
// rule that keeps it to a few hundred lines.
#pragma once

#include <string>
#include <vector>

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
