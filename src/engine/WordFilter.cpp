#include "WordFilter.h"

#include "CodePage.h"

namespace {

// True when the bytes, read character by character from their start, do not end inside a
// double-byte character.
bool EndsOnCharBoundary(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) i += CodePage::IsLeadByte(static_cast<unsigned char>(bytes[i])) ? 2 : 1;
  return i == bytes.size();
}

// Replaces, in text, the occurrences of upperWord found in upperText, the upper-cased copy of
// text with the same byte positions. Returns false, text untouched, when there is none.
//
// When the word ends on a character boundary, every occurrence starts and ends on one, so
// the pieces between occurrences upper-case exactly as they did in place: upperText is then
// rebuilt from its own pieces and stays the upper-cased copy of the new text, which spares
// the next word a fresh upper-casing. Otherwise upperText is left as it was.
bool ReplaceFound(std::string& text, std::string& upperText, std::string_view upperWord,
                  bool keepUpper) {
  const size_t n = upperText.size();
  std::string out;
  std::string outUpper;
  bool replaced = false;
  size_t start = 0;     // search start: just after the last occurrence
  size_t from = 0;      // first place a candidate may begin
  size_t boundary = 0;  // a character boundary, counted from the search start
  while (from < n) {
    const size_t pos = std::string_view(upperText).find(upperWord, from);
    if (pos == std::string_view::npos) break;
    // Walking characters forward from the search start lands on pos exactly when the run of
    // lead bytes right before pos has even length; otherwise pos is a second byte. The walk
    // only ever moves forward, so a long run of double-byte text is crossed once per word.
    while (boundary < pos) {
      boundary += CodePage::IsLeadByte(static_cast<unsigned char>(upperText[boundary])) ? 2 : 1;
    }
    if (boundary != pos) {
      from = pos + 1;
      continue;
    }
    if (!replaced) {
      out.reserve(text.size() + 16);
      if (keepUpper) outUpper.reserve(text.size() + 16);
      replaced = true;
    }
    out.append(text, start, pos - start).append("**");
    if (keepUpper) outUpper.append(upperText, start, pos - start).append("**");
    start = boundary = from = pos + upperWord.size();
  }
  if (!replaced) return false;
  out.append(text, start, std::string::npos);
  text.swap(out);
  if (keepUpper) {
    outUpper.append(upperText, start, std::string::npos);
    upperText.swap(outUpper);
  }
  return true;
}

}  // namespace

void ReplaceWord(std::string& text, std::string_view word) {
  if (word.empty()) return;
  const std::string upperWord = CodePage::Upper(word);
  std::string upperText = CodePage::Upper(text);
  ReplaceFound(text, upperText, upperWord, false);
}

void FilterText(std::string& text, const TStringList& words) {
  std::string upperText;
  std::string upperWord;
  bool stale = true;  // upperText no longer is the upper-cased copy of text
  for (const std::string& word : words) {
    if (word.empty()) continue;
    upperWord.assign(word);
    CodePage::UpperInPlace(upperWord);
    if (stale) {
      upperText.assign(text);
      CodePage::UpperInPlace(upperText);
      stale = false;
    }
    const bool keepUpper = EndsOnCharBoundary(upperWord);
    if (ReplaceFound(text, upperText, upperWord, keepUpper) && !keepUpper) stale = true;
  }
}
