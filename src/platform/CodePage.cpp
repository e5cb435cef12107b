#include "platform/CodePage.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/Text.h"

namespace {

struct TConverted {
  enum TState { kDone, kRoomNeeded, kBadInput };
  size_t in = 0;
  size_t out = 0;
  TState state = kDone;
};

// iconv descriptors are not thread safe; conversions are short, so one lock serves.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts one unit (a character) of input; returns false when it does not convert.
  bool ConvertUnit(const char* in, size_t inLen, std::string& out) {
    char buf[16];
    char* inp = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outp = buf;
    size_t outLeft = sizeof buf;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      return false;
    }
    out.append(buf, static_cast<size_t>(outp - buf));
    return true;
  }

  // Converts as much of the input as fits; what stopped it is in the result.
  TConverted Convert(const char* in, size_t inLen, char* out, size_t outLen) {
    char* inp = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outp = out;
    size_t outLeft = outLen;
    const size_t rc = iconv(cd_, &inp, &inLeft, &outp, &outLeft);
    TConverted r;
    r.in = inLen - inLeft;
    r.out = outLen - outLeft;
    if (rc == static_cast<size_t>(-1)) {
      r.state = errno == E2BIG ? TConverted::kRoomNeeded : TConverted::kBadInput;
    }
    return r;
  }
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  std::mutex lock;

 private:
  iconv_t cd_;
};

Converter& GbkToUtf8() {
  static Converter c("UTF-8", "CP936");
  return c;
}
Converter& Utf8ToGbk() {
  static Converter c("CP936", "UTF-8");
  return c;
}

// The UTF-8 form of every double-byte character, indexed by lead and second byte: the log turns
// every line it writes from GBK into UTF-8, thousands a second on a busy channel, and a table
// does it for a small part of what the system's converter costs a character. Built once from
// that converter, so both give the same bytes.
class DoubleByteUtf8Table {
 public:
  DoubleByteUtf8Table() : utf8_{} {
    Converter toUni("UTF-8", "CP936");
    if (!toUni.Ok()) return;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        std::string u8;
        if (!toUni.ConvertUnit(in, 2, u8) || u8.empty() || u8.size() > 3) continue;
        TEntry& e =
            utf8_[Index(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail))];
        std::memcpy(e.bytes, u8.data(), u8.size());
        e.length = static_cast<uint8_t>(u8.size());
      }
    }
  }

  // The character's UTF-8 bytes; empty where the two bytes make no character.
  std::string_view Utf8(unsigned char lead, unsigned char trail) const {
    const TEntry& e = utf8_[Index(lead, trail)];
    return {e.bytes, e.length};
  }

 private:
  struct TEntry {
    char bytes[3];
    uint8_t length;
  };
  static size_t Index(unsigned char lead, unsigned char trail) {
    return static_cast<size_t>(lead - 0x81) << 8 | trail;
  }
  std::array<TEntry, 126 * 256> utf8_;
};

const DoubleByteUtf8Table& Utf8Table() {
  static const DoubleByteUtf8Table table;
  return table;
}

// Upper-case forms of the double-byte characters, indexed by (lead << 8) | trail; 0 where the
// character has no upper-case form of two bytes. Built once from the system's Unicode case
// rules.
class DoubleByteUpperTable {
 public:
  DoubleByteUpperTable() : upper_{} {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    Converter fromUni("CP936", "UTF-8");
    if (!fromUni.Ok()) {
      if (utf8) freelocale(utf8);
      return;
    }
    const DoubleByteUtf8Table& toUni = Utf8Table();
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        const std::string_view u8 =
            toUni.Utf8(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
        if (u8.empty()) continue;
        const auto [c, len] = DecodeUtf8(u8);
        if (len == 0 || len != u8.size()) continue;
        const char32_t up =
            utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c;
        if (up == c) continue;
        std::string upU8;
        AppendUtf8(upU8, up);
        std::string back;
        if (!fromUni.ConvertUnit(upU8.data(), upU8.size(), back) || back.size() != 2) continue;
        upper_[static_cast<size_t>(lead << 8 | trail)] = static_cast<uint16_t>(
            static_cast<unsigned char>(back[0]) << 8 | static_cast<unsigned char>(back[1]));
      }
    }
    if (utf8) freelocale(utf8);
  }

  uint16_t Upper(unsigned char lead, unsigned char trail) const {
    return upper_[static_cast<size_t>(lead << 8 | trail)];
  }
  const uint16_t* Data() const { return upper_.data(); }

 private:
  std::array<uint16_t, 65536> upper_;
};

const DoubleByteUpperTable& UpperTable() {
  static const DoubleByteUpperTable table;
  return table;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kEachByte(unsigned char b) {
  return 0x0101010101010101ull * b;
}

// Eight bytes below 0x80: a to z become A to Z, all else stays. Adding to a byte below 0x80
// never carries into the next, so each byte's high bit says how it compares.
constexpr uint64_t UpperAscii8(uint64_t chunk) {
  const uint64_t fromA = chunk + kEachByte(0x80 - 'a');      // high bit: byte >= 'a'
  const uint64_t pastZ = chunk + kEachByte(0x80 - 'z' - 1);  // high bit: byte > 'z'
  const uint64_t lower = fromA & ~pastZ & kHighBits;
  return chunk ^ (lower >> 2);  // 0x80 >> 2 is the case bit, 0x20
}
static_assert(UpperAscii8(0x7A7B60615A41617Aull) == 0x5A7B60415A41415Aull);

}  // namespace

namespace CodePage {

void UpperInPlace(std::string& text) {
  const DoubleByteUpperTable& table = UpperTable();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    // Eight ASCII bytes at once, as long as they come: a notice is mostly ASCII or mostly
    // double-byte, and the ASCII stretches are the ones that fold byte by byte.
    while (i + 8 <= n) {
      uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if ((chunk & kHighBits) != 0) break;
      std::memcpy(text.data() + i, &(chunk = UpperAscii8(chunk)), 8);
      i += 8;
    }
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (IsLeadByte(b)) {
      if (i + 1 < n) {
        const uint16_t up = table.Upper(b, static_cast<unsigned char>(text[i + 1]));
        if (up != 0) {
          text[i] = static_cast<char>(up >> 8);
          text[i + 1] = static_cast<char>(up & 0xFF);
        }
      }
      ++i;  // the second byte belongs to this character
    } else {
      text[i] = AsciiUpper(text[i]);
    }
  }
}

const uint16_t* UpperPairs() {
  return UpperTable().Data();
}

std::string Upper(std::string_view text) {
  std::string out(text);
  UpperInPlace(out);
  return out;
}

size_t CharBoundaryWithin(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t i = 0;
  for (;;) {
    const size_t step = IsLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
    if (i + step > limit) return i;
    i += step;
  }
}

namespace {

// ASCII and double-byte characters that decode, as nearly every text is, through the table;
// false, with out as it was, at the first byte that is neither: that text goes through the
// system's converter, which says how each such byte is shown.
bool AppendByTable(std::string& out, std::string_view gbk) {
  const DoubleByteUtf8Table& table = Utf8Table();
  const size_t start = out.size();
  // A byte gives at most a byte and a half: ASCII one, a double-byte character three.
  out.resize(start + gbk.size() + gbk.size() / 2 + 1);
  char* w = out.data() + start;
  const char* p = gbk.data();
  const char* const end = p + gbk.size();
  while (p < end) {
    uint64_t chunk;
    if (end - p >= 8 && (std::memcpy(&chunk, p, 8), (chunk & kHighBits) == 0)) {
      std::memcpy(w, p, 8);
      p += 8;
      w += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      *w++ = *p++;
      continue;
    }
    const std::string_view u8 = IsLeadByte(b) && end - p >= 2
                                    ? table.Utf8(b, static_cast<unsigned char>(p[1]))
                                    : std::string_view();
    if (u8.empty()) {
      out.resize(start);
      return false;
    }
    std::memcpy(w, u8.data(), u8.size());
    w += u8.size();
    p += 2;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

}  // namespace

void AppendAsUtf8(std::string& out, std::string_view gbk) {
  if (AppendByTable(out, gbk)) return;
  // One conversion over the whole text; a byte that does not decode becomes U+FFFD and the
  // conversion goes on after it.
  const size_t start = out.size();
  out.resize(start + gbk.size() * 3 / 2 + 16);
  size_t written = start;
  Converter& c = GbkToUtf8();
  std::lock_guard<std::mutex> guard(c.lock);
  c.Reset();
  for (size_t i = 0; i < gbk.size();) {
    if (out.size() - written < 8) out.resize(out.size() * 2);
    const TConverted r =
        c.Convert(gbk.data() + i, gbk.size() - i, out.data() + written, out.size() - written);
    i += r.in;
    written += r.out;
    if (r.state == TConverted::kRoomNeeded) {
      out.resize(out.size() * 2);
    } else if (r.state == TConverted::kBadInput) {
      out.replace(written, 3, "\xEF\xBF\xBD");
      written += 3;
      // A lead byte with a byte after it that can be second is one character that has no
      // form, as everywhere else the bytes pair: going on at its second byte would pair that
      // with what follows (a "]" after a name).
      i += IsLeadByte(static_cast<unsigned char>(gbk[i])) && i + 1 < gbk.size() &&
                   IsTrailByte(static_cast<unsigned char>(gbk[i + 1]))
               ? 2
               : 1;
      c.Reset();
    }
  }
  out.resize(written);
}

std::string ToUtf8(std::string_view gbk) {
  std::string out;
  AppendAsUtf8(out, gbk);
  return out;
}

std::string FromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  Converter& c = Utf8ToGbk();
  std::lock_guard<std::mutex> guard(c.lock);
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const size_t len = DecodeUtf8(utf8.substr(i)).length;
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (!c.ConvertUnit(utf8.data() + i, len, out)) out += '?';
    i += len;
  }
  return out;
}

std::u16string ToUtf16(std::string_view gbk) {
  const std::string u8 = ToUtf8(gbk);
  std::u16string out;
  out.reserve(u8.size());
  for (size_t i = 0; i < u8.size();) {
    // What the conversion gives is well-formed; a byte that is not would stand for itself.
    const TUtf8Char decoded = DecodeUtf8(std::string_view(u8).substr(i));
    const char32_t c = decoded.length != 0 ? decoded.code : static_cast<unsigned char>(u8[i]);
    i += std::max<size_t>(decoded.length, 1);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view utf16) {
  std::string u8;
  u8.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = U'?';
    }
    AppendUtf8(u8, c);
  }
  return FromUtf8(u8);
}

}  // namespace CodePage
