// A one-line integer field with up and down buttons.
//
// Min and max equal means no range at all: the value is then whatever the text says. With a
// range, values set by the program or by a step are pulled into it, and typed text only when
// the focus leaves the field. Reading a text that is not an integer gives the minimum.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

class QKeyEvent;
class QLineEdit;
class QToolButton;

class TSpinEdit : public QWidget {
  Q_OBJECT

 public:
  // Holding a button steps once after the delay, then once every interval.
  static constexpr int RepeatDelayMs = 400;
  static constexpr int RepeatIntervalMs = 100;

  explicit TSpinEdit(QWidget* parent = nullptr);

  int32_t MinValue() const { return min_; }
  int32_t MaxValue() const { return max_; }
  // Changing a bound leaves the current text alone.
  void SetMinValue(int32_t v) { min_ = v; }
  void SetMaxValue(int32_t v) { max_ = v; }

  int32_t Value() const;
  void SetValue(int32_t v);

  QString Text() const;
  void SetText(const QString& text);

  QLineEdit* Editor() const { return editor_; }
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

  void UpClick() { Step(+1); }
  void DownClick() { Step(-1); }

  // A refused key beeps through this; an empty function brings back the system's beep.
  using TBeeper = std::function<void()>;
  static void SetBeeper(TBeeper beeper);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int32_t CheckValue(int32_t v) const;
  void Step(int delta);
  bool FilterKey(QKeyEvent* event);
  void Exit();
  static void Beep();

  QLineEdit* editor_;
  QToolButton* up_;
  QToolButton* down_;
  int32_t min_ = 0;
  int32_t max_ = 0;
};
