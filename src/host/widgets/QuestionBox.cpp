/*
 * Puts a yes-or-no question either to an installed answerer or, without one, to a modal message
 * box that blocks until answered.
 */
#include "QuestionBox.h"

#include <QMessageBox>
#include <QString>

#include "CodePage.h"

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
  // The answerer gets both texts unconverted, still in GBK.
  if (Answerer()) return Answerer()(text, title);
  QMessageBox box(QMessageBox::Question, QString::fromStdString(CodePage::ToUtf8(title)),
                  QString::fromStdString(CodePage::ToUtf8(text)),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  // Any other result, such as Escape, counts as no.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace QuestionBox
