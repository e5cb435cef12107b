#include "LogView.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QTextLayout>
#include <cstdio>

#include "CodePage.h"

void WriteLogLineToStdout(const std::string& line) {
  std::string text = CodePage::ToUtf8(line);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void FlushPendingLogToStdout() {
  for (const std::string& entry : TakePendingLog()) {
    WriteLogLineToStdout(MakeLogLine(LocalNow(), entry));
  }
}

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

void TLogView::AppendLine(const std::string& line) {
  WriteLogLineToStdout(line);
  const QString text = QString::fromStdString(CodePage::ToUtf8(line));
  appendPlainText(text);
  // A line may hold line breaks of its own; each piece is a block of the view.
  for (const QString& block : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    displayedLines_ += WrappedLineCount(block);
  }
}

void TLogView::Clear() {
  clear();
  displayedLines_ = 0;
}

int TLogView::WrappedLineCount(const QString& block) const {
  // The view has neither frame nor scroll bars, so its contents are the text area.
  const qreal width = contentsRect().width() - 2 * document()->documentMargin();
  if (block.isEmpty() || width <= 0) return 1;
  QTextLayout layout(block, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
    l.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines > 0 ? lines : 1;
}
