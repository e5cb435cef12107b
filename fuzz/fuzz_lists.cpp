// The settings dialog's lists: what joining shows, splitting gives back, for any entries a list
// file can hold (well-formed GBK without line ends; an entry that ends in half a character
// cannot stand beside anything in one text). Splitting any text never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodePage.h"
#include "FuzzCheck.h"
#include "platform/StringList.h"

namespace {

// Well-formed GBK only (each lead byte with a second byte that can be one), and no NUL, CR
// or LF.
bool CanStandInAList(std::string_view entry) {
  for (size_t i = 0; i < entry.size(); ++i) {
    const auto b = static_cast<unsigned char>(entry[i]);
    if (b == 0 || b == '\r' || b == '\n') return false;
    if (CodePage::IsLeadByte(b)) {
      if (++i >= entry.size() || !CodePage::IsTrailByte(static_cast<unsigned char>(entry[i]))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  SplitDelimited(input);

  // The input as entries, one per LF.
  TStringList list;
  for (size_t start = 0;;) {
    const size_t end = input.find('\n', start);
    const std::string_view entry = input.substr(start, end - start);
    if (!CanStandInAList(entry)) return 0;
    list.Add(std::string(entry));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Check(SplitDelimited(JoinComma(list)) == list.Items(), "splitting what joining wrote");
  return 0;
}
