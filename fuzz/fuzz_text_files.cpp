// Any bytes as a settings file's text in each encoding. Reading never fails and never reads
// past the bytes; what it notes names a line the text has; and what it reads, written back in
// that encoding, reads back the same and is found to be that encoding again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileEncoding.h"
#include "FuzzCheck.h"

namespace {

size_t LineCount(const std::string& text) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
         static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  DetectFileEncoding(bytes);
  for (const TFileEncoding e : {TFileEncoding::kGbk, TFileEncoding::kUtf8, TFileEncoding::kUtf8Bom,
                                TFileEncoding::kUtf16Le, TFileEncoding::kUtf16Be}) {
    TEncodingNotes notes;
    const std::string gbk = FileBytesToGbk(bytes, e, &notes);
    const size_t lines = LineCount(bytes);
    Check(notes.BadLine <= lines && notes.LostLine <= lines, "a note names a line the text has");
    Check((notes.LostLine == 0) == (notes.LostChar == 0), "a lost character is named with its line");
    if (e == TFileEncoding::kGbk || e == TFileEncoding::kUtf8) continue;
    // Text that came out of a conversion is whole characters: it goes there and back.
    const std::string written = GbkToFileBytes(gbk, e);
    Check(DetectFileEncoding(written) == e, "a file written with its mark is found as written");
    Check(FileBytesToGbk(written, e) == gbk, "what was read, written back, reads the same");
  }
  return 0;
}
