#include "LogView.h"

#include <QTextCursor>
#include <QTextLayout>

TLogView::TLogView(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("MemoLog"));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::black);
  pal.setColor(QPalette::Text, QColor(0, 255, 0));
  setPalette(pal);
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: black; color: #00ff00; }"));
}

int TLogView::DisplayedLinesOf(const std::vector<std::string>& lines) const {
  int count = 0;
  for (const std::string& line : lines) count += WrappedLineCount(QString::fromStdString(line));
  return count;
}

void TLogView::AppendLines(const std::vector<std::string>& lines, int displayed) {
  if (lines.empty()) return;
  // Control characters never reach here (they are shown escaped), so each line is one block.
  QString text;
  for (const std::string& line : lines) {
    if (!text.isEmpty()) text += QChar::LineFeed;
    text += QString::fromStdString(line);
  }
  appendPlainText(text);
  displayedLines_ += displayed;
}

void TLogView::Clear() {
  clear();
  displayedLines_ = 0;
}

int TLogView::WrappedLineCount(const QString& line) const {
  // The view has neither frame nor scroll bars, so its contents are the text area.
  const qreal width = contentsRect().width() - 2 * document()->documentMargin();
  if (line.isEmpty() || width <= 0) return 1;
  QTextLayout layout(line, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  int count = 0;
  layout.beginLayout();
  for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
    l.setLineWidth(width);
    ++count;
  }
  layout.endLayout();
  return count > 0 ? count : 1;
}
