// A status bar of fixed-width panes laid out from the left, whose captions change at run time.
#pragma once

#include <QLabel>
#include <QStatusBar>
#include <string>

class TStatusPane : public QLabel {
 public:
  TStatusPane(const QString& name, int width, QWidget* parent);
  // GBK caption.
  void SetCaption(const std::string& caption);
  std::string Caption() const;
};

class TStatusBar : public QStatusBar {
 public:
  // A borderless bar of the given height and background colour.
  TStatusBar(int height, const QColor& background, QWidget* parent);
  TStatusPane* AddPane(const QString& name, int width, const std::string& caption);
};
