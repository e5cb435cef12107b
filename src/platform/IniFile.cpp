// The INI conventions chosen here; the settings store depends on none of them:
// - A line ends at CR LF, a lone LF or a lone CR. A line added by a write ends like the first
//   line of the file that has an end, or with CR LF in a file that has none.
// - Blanks are spaces and tabs. A line whose first non-blank is ';' is a comment. A line whose
//   first non-blank is '[' opens a section named by the text up to ']' (or the line's end).
//   Any other line with '=' is a key: the text before the first '=' is its name, the rest its
//   value. Lines before the first section and lines of no kind are kept and never matched.
// - A value enclosed in a pair of double quotes is read without them. A write stores the value
//   as given, as "name=value"; a replaced key's line takes the name as the caller spells it
//   and keeps its own line end.
// - Names match without regard to the case of ASCII letters; the second byte of a GBK
//   double-byte character is compared as it is.
// - Of duplicate sections only the first counts, and of duplicate keys in it only the first,
//   for reading and writing alike.
// - A missing key is added after the last line of its section that is neither blank nor a
//   comment, so blank lines and comments ahead of the next section stay with that section.
//   When the file's last line has no line end, it is given one before anything is appended.
// - Only a regular file (or a symlink to one) is read; anything else reads as missing.
#include "platform/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Convert.h"
#include "platform/Errors.h"
#include "platform/FileEncoding.h"
#include "platform/FileSys.h"
#include "platform/Text.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (CodePage::IsLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      ++i;
    } else if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// A name as the reader matches it: ASCII letters in lower case, but the second byte of a
// double-byte character as it is. Two names match (SameName) exactly when these are equal.
std::string FoldedName(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    if (CodePage::IsLeadByte(static_cast<unsigned char>(out[i])) && i + 1 < out.size()) {
      ++i;
    } else {
      out[i] = AsciiLower(out[i]);
    }
  }
  return out;
}

// Where the first ']' stands, stepping over double-byte characters, or the end.
size_t FindCloseBracket(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != ']') {
    i += CodePage::IsLeadByte(static_cast<unsigned char>(s[i])) ? 2 : 1;
  }
  return std::min(i, s.size());
}

struct TParsed {
  enum TKind { kOther, kBlank, kComment, kSection, kKey } kind = kOther;
  std::string_view name, value;
};

TParsed Parse(std::string_view content) {
  const std::string_view t = Trim(content);
  if (t.empty()) return {TParsed::kBlank, {}, {}};
  if (t.front() == ';') return {TParsed::kComment, {}, {}};
  if (t.front() == '[') {
    const std::string_view inner = t.substr(1);
    return {TParsed::kSection, Trim(inner.substr(0, FindCloseBracket(inner))), {}};
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view value = Trim(t.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return {TParsed::kKey, Trim(t.substr(0, eq)), value};
}

struct TLocation {
  std::optional<size_t> section;  // the section's header line
  std::optional<size_t> key;      // the key's line
  size_t lastOfSection = 0;       // the line a new key goes after
};

TLocation Locate(std::string_view text, const std::vector<TTextLine>& lines,
                 std::string_view section, std::string_view key) {
  TLocation loc;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TParsed p = Parse(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (p.kind == TParsed::kSection) {
      if (loc.section) break;
      if (SameName(p.name, section)) loc.section = loc.lastOfSection = i;
      continue;
    }
    if (!loc.section || p.kind == TParsed::kBlank || p.kind == TParsed::kComment) continue;
    loc.lastOfSection = i;
    if (p.kind == TParsed::kKey && !loc.key && SameName(p.name, key)) loc.key = i;
  }
  return loc;
}

EIniFileException CannotWrite(const std::string& path, int err) {
  return EIniFileException("Unable to write to " + FileSys::PathForMessage(path), path, err);
}

std::string_view FirstLineEnd(std::string_view text, const std::vector<TTextLine>& lines) {
  for (const TTextLine& l : lines) {
    if (l.next > l.end) return text.substr(l.end, l.next - l.end);
  }
  return "\r\n";
}

}  // namespace

std::vector<TIniLine> ScanIni(std::string_view text) {
  std::vector<TIniLine> out;
  std::vector<std::string> sections;  // seen so far
  std::vector<std::string> keys;      // seen in the current section
  std::string section;
  bool sectionCounts = true;
  const std::vector<TTextLine> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const TParsed p = Parse(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    TIniLine line;
    line.Line = i + 1;
    switch (p.kind) {
      case TParsed::kBlank:
      case TParsed::kComment:
        continue;
      case TParsed::kSection: {
        section = std::string(p.name);
        sectionCounts = std::none_of(sections.begin(), sections.end(),
                                     [&](const std::string& s) { return SameName(s, section); });
        if (sectionCounts) sections.push_back(section);
        keys.clear();
        line.Kind = TIniLine::kSection;
        line.Counts = sectionCounts;
        break;
      }
      case TParsed::kKey:
        line.Kind = TIniLine::kKey;
        line.Name = std::string(p.name);
        line.Counts = sectionCounts && std::none_of(keys.begin(), keys.end(), [&](const auto& k) {
                        return SameName(k, line.Name);
                      });
        if (line.Counts) keys.push_back(line.Name);
        break;
      case TParsed::kOther:
        line.Counts = sectionCounts;
        break;
    }
    line.Section = section;
    out.push_back(std::move(line));
  }
  return out;
}

bool SameIniName(std::string_view a, std::string_view b) {
  return SameName(a, b);
}

TIniFile::TIniFile(std::string path, std::string gbkText)
    : path_(std::move(path)), snapshot_(std::move(gbkText)), snapshotIndex_(IndexOf(*snapshot_)) {}

// As Locate finds a key: a section counts from its header to the next header of any name, and
// lines before the first header are in none.
TIniFile::TIndex TIniFile::IndexOf(std::string_view text) {
  TIndex index;
  std::set<std::string> sections;  // seen so far, folded
  std::string section;             // the one the lines stand in, folded
  bool counts = false;             // it is the first of its name
  for (const TTextLine& l : SplitLines(text)) {
    const TParsed p = Parse(text.substr(l.begin, l.end - l.begin));
    if (p.kind == TParsed::kSection) {
      section = FoldedName(p.name);
      counts = sections.insert(section).second;
    } else if (p.kind == TParsed::kKey && counts) {
      index.try_emplace(
          {section, FoldedName(p.name)},
          TValueAt{static_cast<size_t>(p.value.data() - text.data()), p.value.size()});
    }
  }
  return index;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
  const std::pair<std::string, std::string> name{FoldedName(section), FoldedName(key)};
  if (snapshot_) {
    const auto found = snapshotIndex_.find(name);
    return found == snapshotIndex_.end() ? fallback
                                         : snapshot_->substr(found->second.at, found->second.size);
  }
  std::string bytes;
  if (!FileSys::ReadWholeFile(path_, bytes, kMaxFileBytes).Ok()) return fallback;
  const std::string text = FileBytesToGbk(bytes, DetectFileEncoding(bytes));
  const TIndex index = IndexOf(text);
  const auto found = index.find(name);
  return found == index.end() ? fallback : text.substr(found->second.at, found->second.size);
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t fallback) const {
  return StrToIntDef(ReadString(section, key, ""), fallback);
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  std::string bytes;
  const FileSys::TFileResult read = FileSys::ReadWholeFile(path_, bytes, kMaxFileBytes);
  const bool missing = read.step == FileSys::TFileResult::kOpen && read.err == ENOENT;
  if (!read.Ok() && !missing) throw CannotWrite(path_, read.err);
  // Written back in the encoding it was found in.
  const TFileEncoding encoding = DetectFileEncoding(bytes);
  std::string text = FileBytesToGbk(bytes, encoding);

  const std::vector<TTextLine> lines = SplitLines(text);
  const std::string eol(FirstLineEnd(text, lines));
  const std::string entry = key + "=" + value;
  const TLocation loc = Locate(text, lines, section, key);
  if (loc.key) {
    const TTextLine& l = lines[*loc.key];
    text.replace(l.begin, l.end - l.begin, entry);
  } else {
    // A new line goes after `at`; a last line without an end gets one first.
    const size_t at = loc.section ? lines[loc.lastOfSection].next : text.size();
    const bool unended = at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r';
    std::string added = unended ? eol : "";
    if (!loc.section) added += "[" + section + "]" + eol;
    added += entry + eol;
    text.insert(at, added);
  }
  if (const FileSys::TFileResult w = FileSys::WriteWholeFile(path_, GbkToFileBytes(text, encoding));
      !w.Ok()) {
    throw CannotWrite(path_, w.err);
  }
  if (snapshot_) {
    snapshot_ = std::move(text);
    snapshotIndex_ = IndexOf(*snapshot_);
  }
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, IntToStr(value));
}
