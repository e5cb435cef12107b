#include "platform/FileEncoding.h"

#include <algorithm>
#include <utility>

#include "platform/CodePage.h"
#include "platform/StopScope.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBom16Le = "\xFF\xFE";
constexpr std::string_view kBom16Be = "\xFE\xFF";

bool HasBom(std::string_view bytes, std::string_view bom = kBom) {
  return bytes.substr(0, bom.size()) == bom;
}

// The line (from 1) that the byte at pos stands on: CR LF, a lone LF and a lone CR each end one.
size_t LineAt(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

// Where GBK text first holds a byte that starts no character (0xFF) or a lead byte without a
// second byte it can pair with; npos when nowhere.
size_t FirstBadGbk(std::string_view gbk) {
  for (size_t i = 0; i < gbk.size(); ++i) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) continue;
    if (b == 0x80) continue;  // the euro sign of code page 936
    if (!CodePage::IsLeadByte(b)) return i;
    const auto t = i + 1 < gbk.size() ? static_cast<unsigned char>(gbk[i + 1]) : 0;
    if (t < 0x40 || t == 0x7F || t == 0xFF) return i;
    ++i;
  }
  return std::string_view::npos;
}

// The first character of well-formed UTF-8 that GBK has no form for, with where it starts.
std::pair<size_t, char32_t> FirstLostChar(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const TUtf8Char c = DecodeUtf8(utf8.substr(i));
    const size_t len = std::max<size_t>(c.length, 1);
    if (c.code >= 0x80 && CodePage::FromUtf8(utf8.substr(i, len)) == "?") return {i, c.code};
    i += len;
  }
  return {std::string_view::npos, 0};
}

// In pieces cut between characters: the conversion holds a lock the loop's texts need too, and
// a file of a hundred megabytes must neither keep it for seconds nor hold up a stop. A
// character GBK cannot hold becomes '?', and the first is noted: a piece that gives more '?'
// than it holds has one.
std::string Utf8ToGbk(std::string_view utf8, TEncodingNotes* notes) {
  constexpr size_t kPiece = 64 * 1024;
  std::string gbk;
  gbk.reserve(utf8.size());
  const std::string_view whole = utf8;
  while (!utf8.empty()) {
    size_t cut = std::min(kPiece, utf8.size());
    while (cut < utf8.size() && IsUtf8Continuation(utf8[cut])) ++cut;
    const std::string_view piece = utf8.substr(0, cut);
    const size_t before = gbk.size();
    gbk += CodePage::FromUtf8(piece);
    if (notes && notes->LostLine == 0 &&
        std::count(gbk.begin() + static_cast<std::ptrdiff_t>(before), gbk.end(), '?') >
            std::count(piece.begin(), piece.end(), '?')) {
      const auto [at, code] = FirstLostChar(piece);
      if (at != std::string_view::npos) {
        notes->LostLine = LineAt(whole, static_cast<size_t>(piece.data() - whole.data()) + at);
        notes->LostChar = code;
      }
    }
    utf8.remove_prefix(cut);
    ThrowIfStopRequested();
  }
  return gbk;
}

// UTF-16 of the given byte order as UTF-8; half a surrogate pair, or an odd byte at the end,
// becomes '?' and is noted.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian, TEncodingNotes* notes) {
  std::string utf8;
  utf8.reserve(bytes.size() * 3 / 2);
  const auto unit = [&](size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  const auto bad = [&] {
    if (notes && notes->BadLine == 0) notes->BadLine = LineAt(utf8, utf8.size());
    utf8 += '?';
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      bad();
      continue;
    }
    AppendUtf8(utf8, c);
    if ((i & 0xFFFF) == 0) ThrowIfStopRequested();
  }
  if (i < bytes.size()) bad();
  return utf8;
}

std::string Utf16Bytes(std::string_view gbk, bool bigEndian) {
  const std::u16string units = CodePage::ToUtf16(gbk);
  std::string bytes(bigEndian ? kBom16Be : kBom16Le);
  bytes.reserve(bytes.size() + units.size() * 2);
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    bytes += bigEndian ? hi : lo;
    bytes += bigEndian ? lo : hi;
  }
  return bytes;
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
  if (HasBom(bytes, kBom16Le)) return TFileEncoding::kUtf16Le;
  if (HasBom(bytes, kBom16Be)) return TFileEncoding::kUtf16Be;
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

std::string FileBytesToGbk(std::string_view bytes, TFileEncoding encoding,
                           TEncodingNotes* notes) {
  switch (encoding) {
    case TFileEncoding::kGbk:
      if (notes) NoteGbkText(bytes, *notes);
      return std::string(bytes);
    case TFileEncoding::kUtf8Bom:
      if (HasBom(bytes)) bytes.remove_prefix(kBom.size());
      [[fallthrough]];
    case TFileEncoding::kUtf8:
      return Utf8ToGbk(bytes, notes);
    case TFileEncoding::kUtf16Le:
    case TFileEncoding::kUtf16Be: {
      const bool bigEndian = encoding == TFileEncoding::kUtf16Be;
      if (HasBom(bytes, bigEndian ? kBom16Be : kBom16Le)) bytes.remove_prefix(kBom16Le.size());
      return Utf8ToGbk(Utf16ToUtf8(bytes, bigEndian, notes), notes);
    }
  }
  return std::string(bytes);
}

void NoteGbkText(std::string_view bytes, TEncodingNotes& notes) {
  if (const size_t at = FirstBadGbk(bytes); at != std::string_view::npos) {
    notes.BadLine = LineAt(bytes, at);
  }
}

std::string GbkToFileBytes(std::string_view gbk, TFileEncoding encoding) {
  switch (encoding) {
    case TFileEncoding::kGbk:
      return std::string(gbk);
    case TFileEncoding::kUtf8:
      return CodePage::ToUtf8(gbk);
    case TFileEncoding::kUtf8Bom:
      return std::string(kBom) + CodePage::ToUtf8(gbk);
    case TFileEncoding::kUtf16Le:
      return Utf16Bytes(gbk, false);
    case TFileEncoding::kUtf16Be:
      return Utf16Bytes(gbk, true);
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
    case TFileEncoding::kUtf16Le:
    case TFileEncoding::kUtf16Be:
      return "UTF-16";
  }
  return "?";
}
