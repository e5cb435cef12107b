#include "engine/WordFilter.h"

#include <algorithm>
#include <unordered_map>

#include "platform/CodePage.h"
#include "platform/StopScope.h"

namespace {

// True when the bytes, read character by character from their start, do not end inside a
// double-byte character.
bool EndsOnCharBoundary(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) i += CodePage::IsLeadByte(static_cast<unsigned char>(bytes[i])) ? 2 : 1;
  return i == bytes.size();
}

// Replaces, in text, the occurrences of upperWord found in upperText, the upper-cased copy of
// text with the same byte positions. Returns how many; none leaves text untouched.
//
// When the word ends on a character boundary, every occurrence starts and ends on one, so
// the pieces between occurrences upper-case exactly as they did in place: upperText is then
// rebuilt from its own pieces and stays the upper-cased copy of the new text, which spares
// the next word a fresh upper-casing. Otherwise upperText is left as it was.
size_t ReplaceFound(std::string& text, std::string& upperText, std::string_view upperWord,
                    bool keepUpper) {
  const size_t n = upperText.size();
  std::string out;
  std::string outUpper;
  size_t replaced = 0;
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
    if (replaced++ == 0) {
      out.reserve(text.size() + 16);
      if (keepUpper) outUpper.reserve(text.size() + 16);
    }
    out.append(text, start, pos - start).append("**");
    if (keepUpper) outUpper.append(upperText, start, pos - start).append("**");
    start = boundary = from = pos + upperWord.size();
  }
  if (replaced == 0) return 0;
  out.append(text, start, std::string::npos);
  // Bounded (MaxFilteredBytes); the upper-cased copy is cut at the same place.
  const size_t limit = std::max(MaxFilteredBytes, text.size());
  if (out.size() > limit) out.resize(CodePage::CharBoundaryWithin(out, limit));
  text.swap(out);
  if (keepUpper) {
    outUpper.append(upperText, start, std::string::npos);
    outUpper.resize(text.size());
    upperText.swap(outUpper);
  }
  return replaced;
}

}  // namespace

size_t ReplaceWord(std::string& text, std::string_view word) {
  if (word.empty()) return 0;
  const std::string upperWord = CodePage::Upper(word);
  std::string upperText = CodePage::Upper(text);
  return ReplaceFound(text, upperText, upperWord, false);
}

size_t FilterTextPerWord(std::string& text, const TStringList& words) {
  size_t replaced = 0;
  for (const std::string& word : words) replaced += ReplaceWord(text, word);
  return replaced;
}

TWordFilter::TWordFilter(const TStringList& words) {
  TStopPoll poll;
  words_.reserve(static_cast<size_t>(words.Count()));
  for (const std::string& word : words) {
    poll();
    if (word.empty()) continue;
    std::string upper = CodePage::Upper(word);
    const bool endsOnCharBoundary = EndsOnCharBoundary(upper);
    words_.push_back({std::move(upper), endsOnCharBoundary, word.find('*') != std::string::npos});
  }

  // One pattern per distinct upper-cased word.
  std::vector<std::string> patterns;
  std::vector<uint32_t> patternOf(words_.size(), 0);
  {
    std::unordered_map<std::string_view, uint32_t> index;  // views into words_, which stays
    for (uint32_t i = 0; i < words_.size(); ++i) {
      poll();
      if (words_[i].hasStar) starWords_.push_back(i);
      const auto [it, added] =
          index.emplace(words_[i].upper, static_cast<uint32_t>(patterns.size()));
      if (added) patterns.push_back(words_[i].upper);
      patternOf[i] = it->second;
    }
  }
  patternWordsBegin_.assign(patterns.size() + 1, 0);
  for (uint32_t i = 0; i < words_.size(); ++i) ++patternWordsBegin_[patternOf[i] + 1];
  for (size_t p = 1; p < patternWordsBegin_.size(); ++p) {
    patternWordsBegin_[p] += patternWordsBegin_[p - 1];
  }
  patternWords_.resize(patternWordsBegin_.back());
  std::vector<uint32_t> fill(patternWordsBegin_.begin(), patternWordsBegin_.end() - 1);
  for (uint32_t i = 0; i < words_.size(); ++i) patternWords_[fill[patternOf[i]]++] = i;
  matcher_ = TWordMatcher(patterns);
}

bool TWordFilter::Replace(const TWord& word, std::string& text, std::string& upperText,
                          size_t& replaced) {
  const size_t n = ReplaceFound(text, upperText, word.upper, word.endsOnCharBoundary);
  replaced += n;
  return n > 0 && !word.endsOnCharBoundary;
}

size_t TWordFilter::Apply(std::string& text) const {
  std::string out;
  const size_t replaced = Apply(std::string_view(text), out);
  if (replaced != 0) text.swap(out);
  return replaced;
}

size_t TWordFilter::Apply(std::string_view original, std::string& out) const {
  if (words_.empty() || original.empty()) return 0;
  // Most notices hold no word, and cost this one pass.
  const std::vector<uint32_t> found = matcher_.FindAtCharStarts(original);
  if (found.empty()) return 0;

  // The words to run, in list order: those found in the original text and those with '*'.
  std::vector<uint32_t> run = starWords_;
  for (const uint32_t p : found) {
    const auto first = patternWords_.begin() + patternWordsBegin_[p];
    if (words_[*first].hasStar) continue;  // in already
    run.insert(run.end(), first, patternWords_.begin() + patternWordsBegin_[p + 1]);
  }
  std::sort(run.begin(), run.end());

  std::string text(original);
  std::string upperText = CodePage::Upper(text);
  // Until a word that ends inside a character replaces something, upperText stays the
  // upper-cased copy of text.
  size_t replaced = 0;
  for (const uint32_t i : run) {
    if (!Replace(words_[i], text, upperText, replaced)) continue;
    // The bytes after its occurrences pair up anew: what the matcher found no longer tells,
    // and every later word runs.
    bool stale = true;
    for (size_t j = i + 1; j < words_.size(); ++j) {
      if (stale) {
        upperText.assign(text);
        CodePage::UpperInPlace(upperText);
      }
      stale = Replace(words_[j], text, upperText, replaced);
    }
    break;
  }
  if (replaced != 0) out.swap(text);
  return replaced;
}

size_t TWordFilter::MemoryBytes() const {
  size_t bytes = words_.capacity() * sizeof(TWord);
  for (const TWord& w : words_) {
    if (w.upper.capacity() > std::string().capacity()) bytes += w.upper.capacity() + 1;
  }
  bytes += starWords_.capacity() * sizeof(uint32_t);
  bytes += patternWordsBegin_.capacity() * sizeof(uint32_t);
  bytes += patternWords_.capacity() * sizeof(uint32_t);
  return bytes + matcher_.MemoryBytes();
}
