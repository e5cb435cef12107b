// The log view: a black, lime-green, wrapping text view that counts its displayed lines.
#pragma once

#include <QPlainTextEdit>
#include <string>
#include <vector>

#include "LogQueue.h"

class TLogView : public QPlainTextEdit, public ILogView {
 public:
  explicit TLogView(QWidget* parent);

  int DisplayedLineCount() const override { return displayedLines_; }
  int DisplayedLinesOf(const std::vector<std::string>& lines) const override;
  void AppendLines(const std::vector<std::string>& lines, int displayed) override;
  void Clear() override;

 private:
  int WrappedLineCount(const QString& line) const;

  int displayedLines_ = 0;
};
