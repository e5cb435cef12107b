// An ordered list of byte strings with the list-file format of the settings files, and the
// comma splitting rule of the settings dialog.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileEncoding.h"

class TStringList {
 public:
  // A list file is read whole, and each entry costs about 32 bytes besides its text, more again
  // in what is built from it: bounds that take the largest lists in use (a whitelist of 7.4
  // million lines in 126 MB, 10 million filter words in 100 MB) with room to spare, and keep a
  // file that is no list (a sparse terabyte, a million empty lines per megabyte) from taking
  // the machine's memory.
  static constexpr size_t kMaxFileBytes = 256 * 1024 * 1024;
  static constexpr size_t kMaxFileLines = 16 * 1024 * 1024;

  // Copies share their entries until one of them changes, so that a list of millions of
  // entries is copied for nothing, and a copy can be handed to another thread: entries that
  // are shared never change. One list object is used by one thread at a time.
  TStringList() = default;

  void Clear() { items_.reset(); }
  void Add(std::string s) { Own().push_back(std::move(s)); }
  int Count() const { return static_cast<int>(Items().size()); }
  bool IsEmpty() const { return Items().empty(); }
  const std::string& operator[](int i) const { return (*items_)[static_cast<size_t>(i)]; }
  const std::vector<std::string>& Items() const { return items_ ? *items_ : None(); }
  auto begin() const { return Items().begin(); }
  auto end() const { return Items().end(); }
  bool operator==(const TStringList& other) const {
    return items_ == other.items_ || Items() == other.Items();
  }

  // Replaces the entries with the lines of the text: a line ends at CR LF, a lone LF or a
  // lone CR; an empty line is an entry; a last line without a line end is an entry too; a
  // byte 0 ends the text. An empty text gives no entries.
  void SetText(std::string_view text);
  // Every entry followed by CR LF.
  std::string Text() const;

  // Raises EFileError "Cannot open file "<path>". <system error>" when the file cannot be
  // opened or read (a folder cannot be), or passes kMaxFileBytes or kMaxFileLines; the entries
  // then stay as they were. A UTF-8 file is read as UTF-8 (see FileEncoding.h); the encoding
  // found goes to `found` when given, and what reading the text found (FileEncoding.h) to
  // `notes`.
  void LoadFromFile(const std::string& path, TFileEncoding* found = nullptr,
                    TEncodingNotes* notes = nullptr);
  // Raises EFileError "Cannot create file "<path>". <system error>" when the file cannot be
  // created and "Stream write error" when its content cannot be written.
  void SaveToFile(const std::string& path, TFileEncoding encoding = TFileEncoding::kGbk) const;

 private:
  static const std::vector<std::string>& None();
  // The entries, no longer shared with any copy.
  std::vector<std::string>& Own();

  std::shared_ptr<std::vector<std::string>> items_;  // null: none
};

// The splitting rule of the settings dialog: commas and characters 1 to 32 separate entries,
// double quotes enclose an entry that holds either ("" inside for one quote), two commas with
// only separators between them, a leading comma or a comma that ends the text give an empty
// entry. A GBK double-byte character is stepped over as one. A quote that never closes takes
// the rest of the text as its entry.
std::vector<std::string> SplitDelimited(std::string_view text);

// Entries joined by "," as the settings dialog shows them, so that SplitDelimited gives them
// back: one that holds a separator, a comma or a quote, or an empty entry alone, is written in
// double quotes (a quote inside doubled); every other entry stands as it is.
std::string JoinComma(const TStringList& list);
