#include "WordFilter.h"

#include <algorithm>
#include <unordered_map>

#include "CodePage.h"

namespace {

// Occurrences replaced on this thread so far: FilterText tells its caller how many it made.
thread_local uint64_t tReplaced = 0;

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
    ++tReplaced;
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

void FilterTextPerWord(std::string& text, const TStringList& words) {
  for (const std::string& word : words) ReplaceWord(text, word);
}

size_t FilterText(std::string& text, const TStringList& words) {
  // The engine runs on one thread; a filter per thread keeps any other caller safe.
  thread_local TWordFilter filter;
  const uint64_t before = tReplaced;
  filter.Apply(text, words);
  return static_cast<size_t>(tReplaced - before);
}

void TWordFilter::Prepare(const TStringList& words) {
  prepared_ = false;  // until this is done: a failure leaves nothing half made
  words_.clear();
  starWords_.clear();
  patternWordsBegin_.clear();
  patternWords_.clear();
  matcher_ = TWordMatcher();

  words_.reserve(static_cast<size_t>(words.Count()));
  for (const std::string& word : words) {
    if (word.empty()) continue;
    std::string upper = CodePage::Upper(word);
    const bool endsOnCharBoundary = EndsOnCharBoundary(upper);
    words_.push_back({std::move(upper), endsOnCharBoundary, word.find('*') != std::string::npos});
  }

  // One pattern per distinct upper-cased word without '*'.
  std::vector<std::string> patterns;
  std::vector<uint32_t> patternOf(words_.size(), 0);
  {
    std::unordered_map<std::string_view, uint32_t> index;  // views into words_, which stays
    for (uint32_t i = 0; i < words_.size(); ++i) {
      if (words_[i].hasStar) {
        starWords_.push_back(i);
        continue;
      }
      const auto [it, added] =
          index.emplace(words_[i].upper, static_cast<uint32_t>(patterns.size()));
      if (added) patterns.push_back(words_[i].upper);
      patternOf[i] = it->second;
    }
  }
  patternWordsBegin_.assign(patterns.size() + 1, 0);
  for (uint32_t i = 0; i < words_.size(); ++i) {
    if (!words_[i].hasStar) ++patternWordsBegin_[patternOf[i] + 1];
  }
  for (size_t p = 1; p < patternWordsBegin_.size(); ++p) {
    patternWordsBegin_[p] += patternWordsBegin_[p - 1];
  }
  patternWords_.resize(patternWordsBegin_.back());
  std::vector<uint32_t> fill(patternWordsBegin_.begin(), patternWordsBegin_.end() - 1);
  for (uint32_t i = 0; i < words_.size(); ++i) {
    if (!words_[i].hasStar) patternWords_[fill[patternOf[i]]++] = i;
  }
  matcher_ = TWordMatcher(patterns);
  preparedFor_ = words.Version();
  prepared_ = true;
}

bool TWordFilter::Replace(const TWord& word, std::string& text, std::string& upperText) {
  return ReplaceFound(text, upperText, word.upper, word.endsOnCharBoundary) &&
         !word.endsOnCharBoundary;
}

void TWordFilter::Apply(std::string& text, const TStringList& words) {
  if (!prepared_ || preparedFor_ != words.Version()) Prepare(words);
  if (words_.empty() || text.empty()) return;

  std::string upperText = CodePage::Upper(text);
  // The words to run, in list order: those found in the original text and those with '*'.
  std::vector<uint32_t> run = starWords_;
  for (const uint32_t p : matcher_.FindAtCharStarts(upperText)) {
    run.insert(run.end(), patternWords_.begin() + patternWordsBegin_[p],
               patternWords_.begin() + patternWordsBegin_[p + 1]);
  }
  std::sort(run.begin(), run.end());

  // Until a word that ends inside a character replaces something, upperText stays the
  // upper-cased copy of text.
  for (const uint32_t i : run) {
    if (!Replace(words_[i], text, upperText)) continue;
    // The bytes after its occurrences pair up anew: what the matcher found no longer tells,
    // and every later word runs.
    bool stale = true;
    for (size_t j = i + 1; j < words_.size(); ++j) {
      if (stale) {
        upperText.assign(text);
        CodePage::UpperInPlace(upperText);
      }
      stale = Replace(words_[j], text, upperText);
    }
    return;
  }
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
