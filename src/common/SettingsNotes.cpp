/*
 * Compares what the settings files say with what gets used, and turns each difference into a GBK
 * line for the operator. The layout check walks the lines ScanIni cuts from an INI text and looks
 * sections and keys up in one table of known names; the whitelist, encoding and range checks each
 * work alone on what the caller passes in. Notes are appended to the caller's vector, which is not
 * cleared first, and the settings themselves are left untouched.
 */
#include "common/SettingsNotes.h"

#include <algorithm>
#include <cstdio>

#include "common/ClusterSettings.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"
#include "common/ServerConfig.h"
#include "platform/StringList.h"

namespace {

// Examples of a kind given in one line at most.
constexpr size_t kExamples = 3;

// The converted pieces are static, so the code page conversion runs once and not for every note.
std::string LineHead(size_t line) {
  static const std::string before = Gbk("第 "), after = Gbk(" 行: ");
  return before + std::to_string(line) + after;
}

// The keys of each section the relay reads.
struct TKnownSection {
  std::string name;
  std::vector<std::string> keys;
};

// Built on the first call and not changed afterwards, so the pointers FindSection returns into it
// stay valid.
const std::vector<TKnownSection>& KnownSections() {
  static const std::vector<TKnownSection> known{{ConfigSectionName(), ConfigKeyNames()},
                                                {ClusterSectionName(), ClusterKeyNames()}};
  return known;
}

const TKnownSection* FindSection(std::string_view name) {
  for (const TKnownSection& s : KnownSections()) {
    if (SameIniName(s.name, name)) return &s;
  }
  return nullptr;
}

}  // namespace

void NoteIniLayout(std::string_view gbkText, std::vector<std::string>& notes) {
  bool sectionCounts = true;  // the section the lines stand in is read
  for (const TIniLine& line : ScanIni(gbkText)) {
    // Made only for a line that gets a note: most get none.
    const auto head = [&line] { return LineHead(line.Line); };
    const TKnownSection* known = FindSection(line.Section);
    switch (line.Kind) {
      case TIniLine::kSection:
        // Holds until the next section line. True here also means that known was found, which is
        // what lets the key branch below use known->keys without a null check.
        sectionCounts = line.Counts && known;
        if (!line.Counts) {
          notes.push_back(head() + Gbk("重复的节 [") + line.Section + Gbk("]，只有第一个生效"));
        } else if (!known) {
          notes.push_back(head() + Gbk("未知的节 [") + line.Section + Gbk("]，其中的键不会被读取"));
        }
        break;
      case TIniLine::kKey:
        // Must be tested first: before any section line sectionCounts is still true, though no
        // section was looked up for it.
        if (line.Section.empty()) {
          notes.push_back(head() + Gbk("键 ") + line.Name + Gbk(" 不在任何节中，不会被读取"));
        } else if (!sectionCounts) {
          // Said once, at the section's line.
        } else if (!line.Counts) {
          notes.push_back(head() + Gbk("重复的键 [") + line.Section + "] " + line.Name +
                          Gbk("，只有第一个生效"));
        } else if (std::none_of(known->keys.begin(), known->keys.end(), [&](const std::string& k) {
                     return SameIniName(k, line.Name);
                   })) {
          notes.push_back(head() + Gbk("未知的键 [") + line.Section + "] " + line.Name +
                          Gbk("，不会被读取"));
        }
        break;
      case TIniLine::kOther:
        if (sectionCounts || line.Section.empty()) {
          notes.push_back(head() + Gbk("既不是节也不是键，不会被读取"));
        }
        break;
    }
  }
}

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    const size_t start = i;
    int value = 0;
    // At most three digits are taken, so value cannot pass 999. A fourth digit is then met where a
    // dot or the end must be, and "1234.0.0.1" fails there.
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

void NoteWhitelistEntries(const TStringList& list, std::vector<std::string>& notes) {
  size_t count = 0;
  std::string examples;
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& entry = list[i];
    if (IsDottedIpv4(entry)) continue;
    // Counted before the limit is tested: with five bad entries the note says 5, quotes the first
    // three and ends with 等.
    if (++count > kExamples) continue;
    if (!examples.empty()) examples += Gbk("，");
    examples += Gbk("第 ") + std::to_string(i + 1) + Gbk(" 行 ");
    examples += entry.empty() ? Gbk("(空行)") : "\"" + entry + "\"";
  }
  if (count == 0) return;
  notes.push_back(std::to_string(count) +
                  Gbk(" 个条目不会匹配任何连接 (每行只能是一个点分的 IPv4 地址，前后不带空白): ") +
                  examples + (count > kExamples ? Gbk(" 等") : ""));
}

void NoteEncoding(const TEncodingNotes& found, TFileEncoding encoding,
                  std::vector<std::string>& notes) {
  if (found.BadLine != 0) {
    // For a GBK file the note stops after naming the bad line; the ending about ? is added for
    // other encodings only.
    const bool gbk = encoding == TFileEncoding::kGbk;
    notes.push_back(LineHead(found.BadLine) + Gbk("不是有效的 ") + EncodingName(encoding) +
                    Gbk(" 文本") + (gbk ? "" : Gbk("，无法识别的部分读作 ?")));
  }
  if (found.LostLine != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found.LostChar));
    notes.push_back(LineHead(found.LostLine) + Gbk("字符 ") + code +
                    Gbk(" 无法以 GBK 表示，读作 ?，保存时也写作 ?"));
  }
}

std::string OutOfRangeNote(const std::string& key, const std::string& value, int64_t low,
                           int64_t high, int64_t read, int64_t used) {
  std::string note = key + "=" + value + Gbk(" 超出范围 (") + std::to_string(low) + ".." +
                     std::to_string(high) + Gbk(")，");
  // With the range 0..65535, a value read as 70000 and used as 4464 (its low 16 bits) gets the
  // "按规则取 4464" ending; read and used both 70000 would get the "按原值" one.
  if (read == used) return note + Gbk("按原值 ") + std::to_string(used) + Gbk(" 使用");
  return note + Gbk("按规则取 ") + std::to_string(used);
}
