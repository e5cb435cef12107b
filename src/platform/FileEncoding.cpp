#include "FileEncoding.h"

#include "CodePage.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool HasBom(std::string_view bytes) {
  return bytes.substr(0, kBom.size()) == kBom;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < 0x80 || c > 0xBF) return false;
    }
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
      return CodePage::FromUtf8(bytes);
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
