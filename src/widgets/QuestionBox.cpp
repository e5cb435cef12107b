/*
 * Asks a Yes/No question, through the answerer if one is set and otherwise in a modal Qt message
 * box.
 */
#include "widgets/QuestionBox.h"

#include <QMessageBox>
#include <QString>

#include "widgets/QtText.h"

namespace QuestionBox {
namespace {
TAnswerer& Answerer() {
  static TAnswerer answerer;
  return answerer;
}
}  // namespace

void SetAnswerer(TAnswerer answerer) {
  Answerer() = std::move(answerer);
}

bool Ask(QWidget* parent, const std::string& text, const std::string& title) {
  if (Answerer()) return Answerer()(text, title);
  QMessageBox box(QMessageBox::Question, FromGbk(title), FromGbk(text),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  // Closing the box without choosing counts as No, though Enter alone means Yes.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace QuestionBox
