// Any bytes a peer can put in a log line (its name, its text). What the operator sees is UTF-8
// with no control character but tab (so no forged line, no terminal escape), and the bracket
// written after a peer's name stays a bracket, whatever the name ends in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileEncoding.h"
#include "FuzzCheck.h"
#include "common/LogLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string gbk(reinterpret_cast<const char*>(data), size);
  const std::string shown = LogLineForDisplay(gbk);
  Check(IsValidUtf8(shown), "the displayed line is UTF-8");
  for (const char c : shown) {
    const auto b = static_cast<unsigned char>(c);
    Check(b == '\t' || (b >= 0x20 && b != 0x7F), "no control character in a displayed line");
  }
  // A name's lone lead byte at its end is shown escaped: what follows cannot join it.
  std::string line;
  AppendShowingLoneLeadByte(line, gbk);
  line += "]";
  const std::string closed = LogLineForDisplay(line);
  Check(!closed.empty() && closed.back() == ']', "the bracket after a name stays a bracket");
  return 0;
}
