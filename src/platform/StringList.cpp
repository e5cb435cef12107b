#include "platform/StringList.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FileSys.h"
#include "platform/StopScope.h"
#include "platform/Text.h"

const std::vector<std::string>& TStringList::None() {
  static const std::vector<std::string> none;
  return none;
}

std::vector<std::string>& TStringList::Own() {
  // Shared with nobody else when the count is 1: another holder would have to be a copy
  // made from this object, on this thread.
  if (!items_) {
    items_ = std::make_shared<std::vector<std::string>>();
  } else if (items_.use_count() > 1) {
    items_ = std::make_shared<std::vector<std::string>>(*items_);
  }
  return *items_;
}

void TStringList::SetText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  auto items = std::make_shared<std::vector<std::string>>();
  items->reserve(CountLines(text));
  TStopPoll poll;
  for (size_t pos = 0; pos < text.size();) {
    poll();
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    items->emplace_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  items_ = std::move(items);
}

std::string TStringList::Text() const {
  std::string text;
  for (const auto& item : Items()) {
    text += item;
    text += "\r\n";
  }
  return text;
}

void TStringList::LoadFromFile(const std::string& path, TFileEncoding* found,
                               TEncodingNotes* notes) {
  std::string bytes;
  // A read that fails after the open is reported like the open: the file cannot be read.
  const FileSys::TFileResult r = FileSys::ReadWholeFile(path, bytes, kMaxFileBytes);
  if (!r.Ok()) throw EFileError(FileSys::ReadFailure(path, r, kMaxFileBytes), path, r.err);
  const TFileEncoding encoding = DetectFileEncoding(bytes);
  if (encoding != TFileEncoding::kGbk) {
    bytes = FileBytesToGbk(bytes, encoding, notes);
  } else if (notes) {
    NoteGbkText(bytes, *notes);
  }
  const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\0'));
  if (CountLines(text) > kMaxFileLines) {
    throw EFileError("Cannot open file \"" + FileSys::PathForMessage(path) + "\". More than " +
                     std::to_string(kMaxFileLines) + " lines",
                     path);
  }
  SetText(text);
  if (found) *found = encoding;
}

void TStringList::SaveToFile(const std::string& path, TFileEncoding encoding) const {
  const FileSys::TFileResult r = FileSys::WriteWholeFile(path, GbkToFileBytes(Text(), encoding));
  if (r.step == FileSys::TFileResult::kOpen) {
    throw EFileError("Cannot create file \"" + FileSys::PathForMessage(path) + "\". " +
                         FileSys::SysErrorMessage(r.err),
                     path, r.err);
  }
  if (!r.Ok()) throw EFileError("Stream write error", path, r.err);
}

namespace {

// A character 1 to 32; a byte 0 ends the text like the end itself.
bool IsSeparator(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Current() const { return text_[pos_]; }
  // A lead byte takes the byte after it along, whatever that byte is.
  size_t CharLen(size_t at) const {
    const bool lead = CodePage::IsLeadByte(static_cast<unsigned char>(text_[at]));
    return lead && at + 1 < text_.size() ? 2 : 1;
  }
  void Next() { pos_ += CharLen(pos_); }
  void SkipSeparators() {
    while (!AtEnd() && IsSeparator(Current())) Next();
  }

  std::string Run() {
    const size_t start = pos_;
    while (!AtEnd() && !IsSeparator(Current()) && Current() != ',') Next();
    return std::string(text_.substr(start, pos_ - start));
  }

  // At an opening quote: the text up to the next quote that is not doubled, "" giving one ".
  // Unclosed, it runs to the end.
  std::string Quoted() {
    std::string entry;
    Next();
    while (!AtEnd()) {
      if (Current() == '"') {
        Next();
        if (AtEnd() || Current() != '"') return entry;
      }
      entry.append(text_.substr(pos_, CharLen(pos_)));
      Next();
    }
    return entry;
  }

  bool CommaIsLast() const { return pos_ + 1 == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> SplitDelimited(std::string_view text) {
  std::vector<std::string> entries;
  Scanner s(text);
  s.SkipSeparators();
  while (!s.AtEnd()) {
    entries.push_back(s.Current() == '"' ? s.Quoted() : s.Run());
    s.SkipSeparators();
    if (!s.AtEnd() && s.Current() == ',') {
      if (s.CommaIsLast()) entries.emplace_back();
      s.Next();
      s.SkipSeparators();
    }
  }
  return entries;
}

std::string JoinComma(const TStringList& list) {
  std::string text;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) text += ',';
    const std::string& entry = list[i];
    // Quoted only when splitting would not give it back as it stands: an entry holding a
    // separator, a comma or a quote, and an empty entry alone in its list (beside others the
    // commas keep it). A second byte of GBK is 0x40 or above: never any of those.
    const bool quote =
        (entry.empty() && list.Count() == 1) ||
        std::any_of(entry.begin(), entry.end(),
                    [](char c) { return IsSeparator(c) || c == ',' || c == '"'; });
    if (!quote) {
      text += entry;
      continue;
    }
    text += '"';
    for (const char c : entry) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}
