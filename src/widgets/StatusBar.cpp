/*
 * Lays out fixed-width captions in a borderless bar whose height and colour the caller picks.
 * Captions are GBK bytes on the caller's side and Qt text inside the label, converted on each set
 * and get.
 */
#include "widgets/StatusBar.h"

#include <QLayout>

#include "widgets/QtText.h"

TStatusPane::TStatusPane(const QString& name, int width, QWidget* parent) : QLabel(parent) {
  setObjectName(name);
  setFixedWidth(width);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setContentsMargins(2, 0, 2, 0);
}

void TStatusPane::SetCaption(const std::string& caption) {
  setText(FromGbk(caption));
}

std::string TStatusPane::Caption() const {
  return ToGbk(text());
}

TStatusBar::TStatusBar(int height, const QColor& background, QWidget* parent) : QStatusBar(parent) {
  setSizeGripEnabled(false);
  setFixedHeight(height);
  setContentsMargins(0, 0, 0, 0);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, background);
  setPalette(pal);
  // The item rule removes the frame that some styles draw around each widget in the bar.
  setStyleSheet(QStringLiteral("QStatusBar { background: %1; border: none; }"
                               "QStatusBar::item { border: none; }")
                    .arg(background.name()));
  layout()->setContentsMargins(0, 0, 0, 0);
  layout()->setSpacing(0);
}

TStatusPane* TStatusBar::AddPane(const QString& name, int width, const std::string& caption) {
  // The bar is the parent and deletes the pane; callers keep the pointer only to change the
  // caption.
  auto* pane = new TStatusPane(name, width, this);
  pane->SetCaption(caption);
  addWidget(pane);
  return pane;
}
