// The spin edit: stepping, typing filter, range rules and reading the value.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <climits>
#include <memory>

#include "widgets/SpinEdit.h"

namespace {

// Drives a TSpinEdit through key events, clicks, the clipboard and focus changes, then compares
// its text, its value and the count of beeps. SetUp points the class-wide beeper at the fixture's
// counter, and TearDown clears it because the lambda holds this and would outlive the test. Make
// has to come before anything that uses se, and Activate before a test that depends on focus. A
// range of 0 to 0 stands for no range at all, which several tests rely on.
class SpinEditTest : public testing::Test {
 protected:
  void SetUp() override {
    TSpinEdit::SetBeeper([this] { ++beeps; });
  }
  void TearDown() override { TSpinEdit::SetBeeper({}); }

  // A second call builds a new window and then destroys the old one with its children, so earlier
  // copies of se and other dangle. The window owns both as their Qt parent.
  TSpinEdit* Make(int32_t min, int32_t max) {
    window = std::make_unique<QWidget>();
    se = new TSpinEdit(window.get());
    se->SetMinValue(min);
    se->SetMaxValue(max);
    other = new QLineEdit(window.get());
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(se);
    layout->addWidget(other);
    return se;
  }

  // Focus moves only inside an active window.
  void Activate() {
    window->show();
    window->activateWindow();
    // Activation reaches the window as an event, so the queue has to run before the check.
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), window.get());
  }

  // Goes straight to the inner editor, whatever has the focus. sendEvent returns after delivery,
  // so the effect can be checked at once and the events can live on the stack.
  void Press(Qt::Key key, const QString& text = {}, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(se->Editor(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(se->Editor(), &release);
  }

  std::unique_ptr<QWidget> window;
  TSpinEdit* se = nullptr;
  QLineEdit* other = nullptr;
  int beeps = 0;
};

TEST_F(SpinEditTest, StartsAtZeroWithButtonsThatRepeatAfter400ThenEvery100Ms) {
  Make(0, 0);
  EXPECT_EQ(se->Text(), "0");
  for (QToolButton* b : {se->UpButton(), se->DownButton()}) {
    EXPECT_TRUE(b->autoRepeat());
    EXPECT_EQ(b->autoRepeatDelay(), 400);
    EXPECT_EQ(b->autoRepeatInterval(), 100);
  }
}

struct StepCase {
  int32_t min, max;
  const char* text;
  enum { UpKey, DownKey, UpButton, DownButton } how;
  const char* expected;
};

// The step comes first and the clamp second: 250 less one is 249, which becomes 100, where
// clamping first would have given 99. At 2147483647 a step up leaves the value as it is instead of
// wrapping round.
TEST_F(SpinEditTest, KeysAndButtonsStepByOneWithinTheRange) {
  const StepCase cases[] = {
      {0, 100, "5", StepCase::UpKey, "6"},
      {0, 100, "5", StepCase::DownKey, "4"},
      {0, 100, "5", StepCase::UpButton, "6"},
      {0, 100, "5", StepCase::DownButton, "4"},
      {0, 100, "100", StepCase::UpButton, "100"},
      {0, 100, "0", StepCase::DownKey, "0"},
      // Typed beyond the range, a step pulls it back in.
      {0, 100, "250", StepCase::DownKey, "100"},
      {-30000, 30000, "-30000", StepCase::DownButton, "-30000"},
      // Not a number reads as the minimum.
      {-30000, 30000, "abc", StepCase::UpKey, "-29999"},
      // Without a range nothing holds the value back, but it stays a 32-bit number.
      {0, 0, "65535", StepCase::UpKey, "65536"},
      {0, 0, "0", StepCase::DownButton, "-1"},
      {0, 0, "2147483647", StepCase::UpButton, "2147483647"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " '" << c.text << "' #" << c.how);
    Make(c.min, c.max);
    se->SetText(QString::fromLatin1(c.text));
    switch (c.how) {
      case StepCase::UpKey:
        Press(Qt::Key_Up);
        break;
      case StepCase::DownKey:
        Press(Qt::Key_Down);
        break;
      case StepCase::UpButton:
        se->UpButton()->click();
        break;
      case StepCase::DownButton:
        se->DownButton()->click();
        break;
    }
    EXPECT_EQ(se->Text(), QString::fromLatin1(c.expected));
    EXPECT_EQ(beeps, 0);
  }
}

// Carriage return is a control character like backspace, yet Return and Enter are refused with a
// beep. The full-width five shows that being a Unicode digit is not enough.
TEST_F(SpinEditTest, TypingTakesDigitsSignsDecimalPointAndControlKeysOnly) {
  struct Case {
    Qt::Key key;
    QString text;
    Qt::KeyboardModifiers mods;
    const char* expected;  // from "12" with the caret at the end
    int beeps;
  };
  const Case cases[] = {
      {Qt::Key_3, "3", {}, "123", 0},
      {Qt::Key_Plus, "+", {}, "12+", 0},
      {Qt::Key_Minus, "-", {}, "12-", 0},
      {Qt::Key_Period, ".", {}, "12.", 0},
      {Qt::Key_Backspace, "\b", {}, "1", 0},
      {Qt::Key_Left, {}, {}, "12", 0},
      {Qt::Key_A, "a", {}, "12", 1},
      {Qt::Key_Space, " ", {}, "12", 1},
      {Qt::Key_Comma, ",", {}, "12", 1},
      {Qt::Key_Return, "\r", {}, "12", 1},
      {Qt::Key_Enter, "\r", Qt::KeypadModifier, "12", 1},
      {Qt::Key_unknown, QString::fromUtf8("５"), {}, "12", 1},
  };
  Make(0, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.isEmpty() ? QString::number(c.key).toStdString() : c.text.toStdString());
    se->SetText("12");
    beeps = 0;
    Press(c.key, c.text, c.mods);
    EXPECT_EQ(se->Text(), QString::fromLatin1(c.expected));
    EXPECT_EQ(beeps, c.beeps);
  }
}

TEST_F(SpinEditTest, PastedTextIsNotFilteredAndReadsAsTheMinimum) {
  Make(-30000, 30000);
  QApplication::clipboard()->setText("x1y");
  se->SetText("");
  // Ctrl+V carries the control character 0x16 as its text and has to pass the key filter without a
  // beep; the letters then come from the clipboard, not as keys.
  Press(Qt::Key_V, "\x16", Qt::ControlModifier);
  EXPECT_EQ(se->Text(), "x1y");
  EXPECT_EQ(beeps, 0);
  EXPECT_EQ(se->Value(), -30000);
}

TEST_F(SpinEditTest, ValueIsTheTextAsAnIntegerOrTheMinimum) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"42", 42}, {"-7", -7}, {"+7", 7},  {"250", 250},  // read unclamped
      {"", 5},    {"1.5", 5}, {"12a", 5}, {"99999999999", 5}, {"2147483647", INT_MAX},
  };
  // A minimum of 5 tells the fallback apart from a plain zero: 99999999999 does not fit 32 bits
  // and gives 5, while 2147483647 just fits and comes back though far above 100.
  Make(5, 100);
  for (const auto& c : cases) {
    se->SetText(c.text);
    EXPECT_EQ(se->Value(), c.expected) << c.text;
  }
}

TEST_F(SpinEditTest, SetValuePullsIntoTheRangeOnlyWhenThereIsOne) {
  Make(-30000, 30000);
  se->SetValue(-32768);
  EXPECT_EQ(se->Text(), "-30000");
  se->SetValue(40000);
  EXPECT_EQ(se->Value(), 30000);

  se->SetMinValue(0);
  se->SetMaxValue(0);
  se->SetValue(65536);
  EXPECT_EQ(se->Value(), 65536);
  se->SetValue(-1);
  EXPECT_EQ(se->Value(), -1);
}

TEST_F(SpinEditTest, LeavingTheFieldPullsATypedValueToTheNearestBound) {
  const struct {
    int32_t min, max;
    const char* typed;
    const char* after;
  } cases[] = {
      {0, 100, "150", "100"},
      {0, 100, "-3", "0"},
      {0, 100, "42", "42"},
      {-30000, 30000, "-40000", "-30000"},
      // Text that is not a number stays as typed: it reads as the minimum anyway.
      {0, 100, "abc", "abc"},
      {0, 0, "65536", "65536"},
  };
  Make(0, 0);
  Activate();
  for (const auto& c : cases) {
    se->SetMinValue(c.min);
    se->SetMaxValue(c.max);
    // The editor needs the focus before the text goes in, as the pull happens when focus leaves:
    // 150 stays until other takes the focus, then becomes 100.
    se->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(se->Editor()->hasFocus());
    se->SetText(c.typed);
    EXPECT_EQ(se->Text(), c.typed) << "no change while the focus stays";
    other->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(se->Text(), c.after) << c.typed;
  }
}

TEST_F(SpinEditTest, PressingAButtonPutsTheCaretInTheField) {
  Make(0, 100);
  Activate();
  // Focus starts elsewhere, so only the click can have brought it to the editor.
  other->setFocus();
  se->UpButton()->click();
  EXPECT_TRUE(se->Editor()->hasFocus());
  EXPECT_EQ(se->Value(), 1);
}

}  // namespace
