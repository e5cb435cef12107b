// An ordered list of byte strings with the list-file format of the settings files, and the
// comma splitting rule of the settings dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FileEncoding.h"

class TStringList {
 public:
  // A list file is read whole, and each entry costs about 32 bytes besides its text, more again
  // in what is built from it: bounds that take the largest lists in use (a whitelist of 7.4
  // million lines in 126 MB, 10 million filter words in 100 MB) with room to spare, and keep a
  // file that is no list (a sparse terabyte, a million empty lines per megabyte) from taking
  // the machine's memory.
  static constexpr size_t kMaxFileBytes = 256 * 1024 * 1024;
  static constexpr size_t kMaxFileLines = 16 * 1024 * 1024;

  TStringList() = default;
  // A copy holds the same entries and may keep the version; whatever is assigned or moved
  // into a list gives it a new version, and so does a move out of it.
  TStringList(const TStringList& other) : items_(other.items_), version_(other.version_) {}
  TStringList(TStringList&& other) noexcept : items_(std::move(other.items_)) { other.Changed(); }
  TStringList& operator=(const TStringList& other) {
    items_ = other.items_;
    Changed();
    return *this;
  }
  TStringList& operator=(TStringList&& other) noexcept {
    items_ = std::move(other.items_);
    Changed();
    other.Changed();
    return *this;
  }

  void Clear() {
    items_.clear();
    Changed();
  }
  void Add(std::string s) {
    items_.push_back(std::move(s));
    Changed();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  const std::string& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  const std::vector<std::string>& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // The entries alone: the versions of equal lists may differ.
  bool operator==(const TStringList& other) const { return items_ == other.items_; }

  // A stamp that changes with every change of the entries. Stamps are unique in the process:
  // every change takes one never handed out before, so two lists, or one list at two times,
  // with the same stamp hold the same entries. What is built from a list (a lookup index, a
  // matcher) keeps the stamp it was built for and rebuilds itself when the list's differs.
  uint64_t Version() const { return version_; }

  // Replaces the entries with the lines of the text: a line ends at CR LF, a lone LF or a
  // lone CR; an empty line is an entry; a last line without a line end is an entry too; a
  // byte 0 ends the text. An empty text gives no entries.
  void SetText(std::string_view text);
  // Every entry followed by CR LF.
  std::string Text() const;

  // Raises EFileError "Cannot open file "<path>". <system error>" when the file cannot be
  // opened or read (a folder cannot be), or passes kMaxFileBytes or kMaxFileLines; the entries
  // then stay as they were. A UTF-8 file is
  // read as UTF-8 (see FileEncoding.h); the encoding found goes to `found` when given.
  void LoadFromFile(const std::string& path, TFileEncoding* found = nullptr);
  // Raises EFileError "Cannot create file "<path>". <system error>" when the file cannot be
  // created and "Stream write error" when its content cannot be written.
  void SaveToFile(const std::string& path, TFileEncoding encoding = TFileEncoding::kGbk) const;

 private:
  static uint64_t NextVersion();
  void Changed() { version_ = NextVersion(); }

  std::vector<std::string> items_;
  uint64_t version_ = NextVersion();
};

// The splitting rule of the settings dialog: commas and characters 1 to 32 separate entries,
// double quotes enclose an entry that holds either ("" inside for one quote), two commas with
// only separators between them, a leading comma or a comma that ends the text give an empty
// entry. A GBK double-byte character is stepped over as one. A quote that never closes takes
// the rest of the text as its entry.
std::vector<std::string> SplitDelimited(std::string_view text);

// Entries joined by "," with nothing else between them.
std::string JoinComma(const TStringList& list);
