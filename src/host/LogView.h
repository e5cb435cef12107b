// The log view: a black, lime-green, wrapping text view that counts its displayed lines.
#pragma once

#include <QHash>
#include <QPlainTextEdit>
#include <string>
#include <vector>

#include "common/LogDisplay.h"

class TLogView : public QPlainTextEdit, public ILogView {
 public:
  explicit TLogView(QWidget* parent);

  int DisplayedLineCount() const override { return displayedLines_; }
  int DisplayedLinesOf(const std::vector<std::string>& lines, int limit) const override;
  void AppendLines(const std::vector<std::string>& lines, int displayed) override;
  void Clear() override;

 private:
  // Lines longer than this are measured character by character instead of being laid out.
  static constexpr int kLaidOutLength = 1000;

  // Stops counting once past limit.
  int WrappedLineCount(const QString& line, int limit) const;
  qreal CharWidth(QChar c) const;

  int displayedLines_ = 0;
  mutable QHash<QChar, qreal> charWidths_;
};
