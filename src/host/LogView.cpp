#include "host/LogView.h"

#include <QFontMetricsF>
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

int TLogView::DisplayedLinesOf(const std::vector<std::string>& lines, int limit) const {
  int count = 0;
  for (const std::string& line : lines) {
    if (count > limit) break;
    count += WrappedLineCount(QString::fromStdString(line), limit - count);
  }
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

qreal TLogView::CharWidth(QChar c) const {
  auto it = charWidths_.constFind(c);
  if (it == charWidths_.constEnd())
    it = charWidths_.insert(c, QFontMetricsF(font()).horizontalAdvance(c));
  return *it;
}

int TLogView::WrappedLineCount(const QString& line, int limit) const {
  // The view has neither frame nor scroll bars, so its contents are the text area.
  const qreal width = contentsRect().width() - 2 * document()->documentMargin();
  if (line.isEmpty() || width <= 0) return 1;
  if (line.size() > kLaidOutLength) {
    // A notice of thousands of characters: shaping and laying it out would cost far more than
    // it is worth in a view of a dozen lines. Filled character by character it takes about as
    // many lines (wrapping at words only adds to them), and counting stops past the limit.
    int count = 1;
    qreal used = 0;
    for (const QChar c : line) {
      const qreal w = CharWidth(c);
      if (used + w > width && used > 0) {
        if (++count > limit) return count;
        used = 0;
      }
      used += w;
    }
    return count;
  }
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
