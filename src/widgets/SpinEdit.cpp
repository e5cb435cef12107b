/*
 * Builds an integer entry field from a line edit with two arrow buttons laid over its right end;
 * the editor's text is the only store of the value. An event filter on the editor turns the up and
 * down keys into steps, refuses characters outside the number set and lets shortcuts through.
 * Buttons and arrow keys meet in Step, which reads the text, adds the delta and writes the result
 * back through the range check. Text that was typed or set directly meets that check when focus
 * leaves the editor.
 */
#include "widgets/SpinEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QToolButton>
#include <algorithm>
#include <limits>
#include <string>

#include "platform/Convert.h"

namespace {

constexpr int ButtonWidth = 15;

// Being a function-local static, the beeper is built on first use, so it can be set before any
// field exists. All fields share it.
TSpinEdit::TBeeper& Beeper() {
  static TSpinEdit::TBeeper beeper;
  return beeper;
}

QToolButton* MakeButton(QWidget* parent, Qt::ArrowType arrow) {
  auto* b = new QToolButton(parent);
  b->setArrowType(arrow);
  // The caret stays in the text while the buttons are used.
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRepeat(true);
  b->setAutoRepeatDelay(TSpinEdit::RepeatDelayMs);
  b->setAutoRepeatInterval(TSpinEdit::RepeatIntervalMs);
  return b;
}

bool IsControl(QChar c) {
  return c.category() == QChar::Other_Control;
}

}  // namespace

TSpinEdit::TSpinEdit(QWidget* parent)
    : QWidget(parent),
      editor_(new QLineEdit(this)),
      up_(MakeButton(this, Qt::UpArrow)),
      down_(MakeButton(this, Qt::DownArrow)) {
  // An input method would hand over composed text without key events, past the filter.
  editor_->setAttribute(Qt::WA_InputMethodEnabled, false);
  // Ends the text area where the buttons begin, so that long text does not run under them.
  editor_->setTextMargins(0, 0, ButtonWidth, 0);
  editor_->installEventFilter(this);
  setFocusProxy(editor_);
  setFocusPolicy(editor_->focusPolicy());

  for (QToolButton* b : {up_, down_}) {
    // The buttons take no focus themselves, so a press hands it to the editor; leaving the field
    // afterwards then runs Exit.
    connect(b, &QToolButton::pressed, this, [this] {
      if (!editor_->hasFocus()) editor_->setFocus(Qt::MouseFocusReason);
    });
  }
  connect(up_, &QToolButton::clicked, this, [this] { UpClick(); });
  connect(down_, &QToolButton::clicked, this, [this] { DownClick(); });

  SetValue(0);
}

int32_t TSpinEdit::Value() const {
  int32_t v = 0;
  if (!TryStrToInt(editor_->text().toStdString(), v)) return min_;
  return v;
}

void TSpinEdit::SetValue(int32_t v) {
  editor_->setText(QString::number(CheckValue(v)));
}

QString TSpinEdit::Text() const {
  return editor_->text();
}

void TSpinEdit::SetText(const QString& text) {
  editor_->setText(text);
}

void TSpinEdit::SetBeeper(TBeeper beeper) {
  Beeper() = std::move(beeper);
}

int32_t TSpinEdit::CheckValue(int32_t v) const {
  if (min_ == max_) return v;
  // std::clamp needs its lower bound first, and the separate setters can leave min_ above max_.
  // With 10 and 5 the range is still 5 to 10, so 12 becomes 10.
  return std::clamp(v, std::min(min_, max_), std::max(min_, max_));
}

void TSpinEdit::Step(int delta) {
  // A field without a range may hold any 32-bit value; a step past the end stops there.
  const int64_t next =
      std::clamp<int64_t>(int64_t{Value()} + delta, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  SetValue(static_cast<int32_t>(next));
}

void TSpinEdit::Exit() {
  const int32_t v = Value();
  // An entry already in range keeps the form it was typed in.
  if (CheckValue(v) != v) SetValue(v);
}

void TSpinEdit::Beep() {
  if (Beeper()) {
    Beeper()();
  } else {
    QApplication::beep();
  }
}

// True when the key is taken here and must not reach the editor.
bool TSpinEdit::FilterKey(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    Step(event->key() == Qt::Key_Up ? +1 : -1);
    return true;
  }
  // Tested before the characters below, because the carriage return these keys carry is a control
  // character and would pass.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    Beep();
    return true;
  }
  // Accelerators and editing shortcuts (copy, paste, undo) are control keys, not typing.
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    return false;
  }
  const QString text = event->text();
  const QString decimalPoint = QLocale().decimalPoint();
  // Keys without text, such as the left arrow, pass too: all_of is true for an empty string.
  const bool allowed = std::all_of(text.begin(), text.end(), [&](QChar c) {
    return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || decimalPoint.contains(c) ||
           IsControl(c);
  });
  if (allowed) return false;
  Beep();
  return true;
}

bool TSpinEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    if (event->type() == QEvent::KeyPress) return FilterKey(static_cast<QKeyEvent*>(event));
    if (event->type() == QEvent::FocusOut) {
      // A context menu or another window taking over is not leaving the field.
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) Exit();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TSpinEdit::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  editor_->setGeometry(rect());
  const int frame = editor_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, editor_);
  // The lower button takes the odd pixel: height 25 with a frame of 2 leaves 21, split 10 and 11.
  // The floor of 2 gives each button at least one pixel.
  const int inner = std::max(2, height() - 2 * frame);
  const int x = width() - frame - ButtonWidth;
  up_->setGeometry(x, frame, ButtonWidth, inner / 2);
  down_->setGeometry(x, frame + inner / 2, ButtonWidth, inner - inner / 2);
}
