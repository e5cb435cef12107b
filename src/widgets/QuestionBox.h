// Modal Yes/No questions with a question icon. Tests answer them through SetAnswerer.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace QuestionBox {

// Text and title are GBK. True for Yes.
using TAnswerer = std::function<bool(const std::string& text, const std::string& title)>;

bool Ask(QWidget* parent, const std::string& text, const std::string& title);

// Replaces the box with a function (tests); an empty function brings the box back.
void SetAnswerer(TAnswerer answerer);

}  // namespace QuestionBox
