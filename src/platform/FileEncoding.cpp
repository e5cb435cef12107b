#include "FileEncoding.h"

#include <algorithm>

#include "CodePage.h"
#include "StopScope.h"
#include "Text.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool HasBom(std::string_view bytes) {
  return bytes.substr(0, kBom.size()) == kBom;
}

// In pieces cut between characters: the conversion holds a lock the loop's texts need too, and
// a file of a hundred megabytes must neither keep it for seconds nor hold up a stop.
std::string Utf8ToGbk(std::string_view utf8) {
  constexpr size_t kPiece = 64 * 1024;
  std::string gbk;
  gbk.reserve(utf8.size());
  while (!utf8.empty()) {
    size_t cut = std::min(kPiece, utf8.size());
    while (cut < utf8.size() && IsUtf8Continuation(utf8[cut])) ++cut;
    gbk += CodePage::FromUtf8(utf8.substr(0, cut));
    utf8.remove_prefix(cut);
    ThrowIfStopRequested();
  }
  return gbk;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = DecodeUtf8(s.substr(i)).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

TFileEncoding DetectFileEncoding(std::string_view bytes) {
  if (HasBom(bytes)) {
    return IsValidUtf8(bytes.substr(kBom.size())) ? TFileEncoding::kUtf8Bom : TFileEncoding::kGbk;
  }
  bool nonAscii = false;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      nonAscii = true;
      break;
    }
  }
  return nonAscii && IsValidUtf8(bytes) ? TFileEncoding::kUtf8 : TFileEncoding::kGbk;
}

std::string FileBytesToGbk(std::string_view bytes, TFileEncoding encoding) {
  switch (encoding) {
    case TFileEncoding::kGbk:
      return std::string(bytes);
    case TFileEncoding::kUtf8Bom:
      if (HasBom(bytes)) bytes.remove_prefix(kBom.size());
      [[fallthrough]];
    case TFileEncoding::kUtf8:
      return Utf8ToGbk(bytes);
  }
  return std::string(bytes);
}

std::string GbkToFileBytes(std::string_view gbk, TFileEncoding encoding) {
  switch (encoding) {
    case TFileEncoding::kGbk:
      return std::string(gbk);
    case TFileEncoding::kUtf8:
      return CodePage::ToUtf8(gbk);
    case TFileEncoding::kUtf8Bom:
      return std::string(kBom) + CodePage::ToUtf8(gbk);
  }
  return std::string(gbk);
}

const char* EncodingName(TFileEncoding encoding) {
  switch (encoding) {
    case TFileEncoding::kGbk:
      return "GBK";
    case TFileEncoding::kUtf8:
      return "UTF-8";
    case TFileEncoding::kUtf8Bom:
      return "UTF-8 BOM";
  }
  return "?";
}
