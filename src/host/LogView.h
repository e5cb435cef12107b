// The log view: a black, lime-green, wrapping text view that counts its displayed lines, and
// mirrors every line that enters it to standard output.
#pragma once

#include <QPlainTextEdit>
#include <string>

#include "LogQueue.h"

// Writes one GBK log line to standard output as UTF-8 and flushes at once. Line breaks inside
// the entry are shown as blanks, so that one entry stays one line of the terminal log.
void WriteLogLineToStdout(const std::string& line);

// Stamps every entry still in LogQueue and writes it to standard output.
void FlushPendingLogToStdout();

class TLogView : public QPlainTextEdit, public ILogView {
 public:
  explicit TLogView(QWidget* parent);

  void AppendLine(const std::string& line) override;
  int DisplayedLineCount() const override { return displayedLines_; }
  void Clear() override;

 private:
  int WrappedLineCount(const QString& block) const;

  int displayedLines_ = 0;
};
