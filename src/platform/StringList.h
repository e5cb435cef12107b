// An ordered list of byte strings with the list-file format of the settings files, and the
// comma splitting rule of the settings dialog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TStringList {
 public:
  void Clear() { items_.clear(); }
  void Add(std::string s) { items_.push_back(std::move(s)); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  const std::string& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  const std::vector<std::string>& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const TStringList&) const = default;

  // Replaces the entries with the lines of the text: a line ends at CR LF, a lone LF or a
  // lone CR; an empty line is an entry; a last line without a line end is an entry too; a
  // byte 0 ends the text. An empty text gives no entries.
  void SetText(std::string_view text);
  // Every entry followed by CR LF.
  std::string Text() const;

  // Raises EFileError "Cannot open file "<path>". <system error>" when the file cannot be
  // opened or read (a folder cannot be); the entries then stay as they were.
  void LoadFromFile(const std::string& path);
  // Raises EFileError "Cannot create file "<path>". <system error>" when the file cannot be
  // created and "Stream write error" when its content cannot be written.
  void SaveToFile(const std::string& path) const;

 private:
  std::vector<std::string> items_;
};

// The splitting rule of the settings dialog: commas and characters 1 to 32 separate entries,
// double quotes enclose an entry that holds either ("" inside for one quote), two commas with
// only separators between them, a leading comma or a comma that ends the text give an empty
// entry. A GBK double-byte character is stepped over as one. A quote that never closes takes
// the rest of the text as its entry.
std::vector<std::string> SplitDelimited(std::string_view text);

// Entries joined by "," with nothing else between them.
std::string JoinComma(const TStringList& list);
