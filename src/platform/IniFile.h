// An INI file read and written one key at a time.
//
// Each read reads the file afresh (or the text it was given); each write rewrites it, changing
// one line only: an existing key is replaced where it stands, a missing key is added at the end
// of its section, a missing section at the end of the file, a missing file is created. Every
// other line, comments and foreign keys and sections included, stays as it was. Section and key
// names match without regard to the case of ASCII letters; blanks around names and values are
// ignored on reading. Names and values are GBK byte strings; the path is a UTF-8 file name. A
// file written in UTF-8 is read as UTF-8 and stays UTF-8 when a key is written (see
// FileEncoding.h); a new file is GBK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One line of an INI text that is neither blank nor a comment, as the reader takes it.
struct TIniLine {
  enum TKind { kSection, kKey, kOther };  // kOther: no '=' and no '['
  TKind Kind = kOther;
  size_t Line = 0;      // from 1
  std::string Section;  // the section it stands in, "" before the first; a header's own name
  std::string Name;     // a key's name
  bool Counts = true;   // false for a duplicate section or key, and what stands in one
};
// Every such line of the text, in order: what a check of the file's layout needs (sections
// and keys nobody reads, duplicates that the first of them hides).
std::vector<TIniLine> ScanIni(std::string_view gbkText);

// True when the two section or key names match as the reader matches them.
bool SameIniName(std::string_view a, std::string_view b);

class TIniFile {
 public:
  // A settings file holds a few keys, and it is read on the loop too (the cluster keys at each
  // start of the service); a write reads and parses the whole file again: a file past this
  // bound is no settings file, and reads as one that cannot be read.
  static constexpr size_t kMaxFileBytes = 64 * 1024;

  explicit TIniFile(std::string path) : path_(std::move(path)) {}
  // Reads come from this GBK text, the file as read once, so that every key is read from the
  // same content; it is parsed once, here. Writes still go to the file.
  TIniFile(std::string path, std::string gbkText);

  const std::string& FileName() const { return path_; }

  // A missing or unreadable file (one past kMaxFileBytes too), section or key gives the default.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;
  // The value read as an integer (TryStrToInt); the default when it does not parse.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t fallback) const;

  // Raises EIniFileException "Unable to write to <path>" when the file cannot be written, or
  // read first (past kMaxFileBytes too).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);

 private:
  // Where each value stands in a text: by section and key, each name as the reader matches it
  // (folded), only the first section of a name and in it the first key of a name.
  struct TValueAt {
    size_t at, size;
  };
  using TIndex = std::map<std::pair<std::string, std::string>, TValueAt>;
  static TIndex IndexOf(std::string_view gbkText);

  std::string path_;
  std::optional<std::string> snapshot_;
  TIndex snapshotIndex_;  // of snapshot_
};
