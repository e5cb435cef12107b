/*
 * Turns the status page's settings into a TStatusAccess and answers from it whether a client
 * address or a Host header may be served. The three readers each reset their own field before
 * looking at the value, so reading again replaces the old setting instead of adding to it, and a
 * missing key gives the default. Addresses are compared as host-order integers, parsed under the
 * same strict dotted form that the whitelist notes use. Notes are optional: with a null notes
 * pointer the values are read the same way, only silently.
 */
#include "common/StatusAccess.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "common/SettingsNotes.h"
#include "platform/Text.h"

namespace {

// Entries that cannot be read, named in one line at most.
constexpr size_t kExamples = 3;

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. Mask(24) is
// 0xFFFFFF00.
uint32_t Mask(int bits) {
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

// A list's entries: separated by commas or blanks, empty ones dropped.
std::vector<std::string_view> Entries(std::string_view value) {
  // The views point into value's own characters, so the string behind it must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the end so that the last entry is closed like the others. In "a, b" the
  // comma closes "a", the blank after it finds nothing to close, and the end closes "b".
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') continue;
    if (i > start) out.push_back(value.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Takes "address" or "address/bits"; without a slash, substr gets npos and covers the whole text,
// and Bits keeps its default of 32.
std::optional<TIpv4Range> ParseRange(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<uint32_t> address = ParseDottedIpv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  TIpv4Range range;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    // One or two digits without a leading zero: "0" and "8" pass, "08" does not. The length limit
    // also keeps n below 100.
    if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0'))
      return std::nullopt;
    int n = 0;
    for (const char c : bits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 32) return std::nullopt;
    range.Bits = n;
  }
  range.Network = *address & Mask(range.Bits);
  return range;
}

// A host name as a Host header carries it: letters, digits, dots and hyphens.
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

// Matching ignores case anyway; lower-casing also makes lists that differ only in case compare
// equal in TStatusAccess.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// "KEY: 2 个条目无法识别 (WHAT)，WHY: "a"，"b"".
void NoteUnread(const std::string& key, const std::vector<std::string_view>& unread,
                const char* what, const char* why, std::vector<std::string>* notes) {
  // Callers pass their unread list unconditionally; an empty one adds no line.
  if (!notes || unread.empty()) return;
  std::string note = key + ": " + std::to_string(unread.size()) + Gbk(" 个条目无法识别 (") +
                     Gbk(what) + Gbk(")，") + Gbk(why) + ": ";
  for (size_t i = 0; i < unread.size() && i < kExamples; ++i) {
    if (i > 0) note += Gbk("，");
    note += '"';
    note.append(unread[i]);
    note += '"';
  }
  if (unread.size() > kExamples) note += Gbk(" 等");
  notes->push_back(std::move(note));
}

}  // namespace

// Relies on Network having no bits set beyond the first Bits, as ParseRange leaves it. With Bits 0
// the mask is 0 and each address matches.
bool TIpv4Range::Contains(uint32_t address) const {
  return (address & Mask(Bits)) == Network;
}

std::string TIpv4Range::Text() const {
  return Bits == 32 ? DottedIpv4(Network) : DottedIpv4(Network) + "/" + std::to_string(Bits);
}

std::optional<uint32_t> ParseDottedIpv4(std::string_view text) {
  if (!IsDottedIpv4(text)) return std::nullopt;
  uint32_t address = 0, part = 0;
  for (const char c : text) {
    if (c == '.') {
      address = address << 8 | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return address << 8 | part;
}

std::string DottedIpv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool IsLoopbackIpv4(uint32_t address) {
  return address >> 24 == 127;
}

// Loopback clients pass whatever the list holds, so an empty Allowed still serves the box itself.
bool StatusClientAllowed(const TStatusAccess& access, uint32_t address) {
  if (IsLoopbackIpv4(address)) return true;
  return std::any_of(access.Allowed.begin(), access.Allowed.end(),
                     [address](const TIpv4Range& r) { return r.Contains(address); });
}

bool StatusHostAllowed(const TStatusAccess& access, std::string_view host, uint32_t local) {
  // A port after the name, if any, is the client's business: behind a forwarded port it is not
  // this listener's.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // Only the port's form is tested, one to five digits: "localhost:8080" goes on as "localhost",
    // while "localhost:" and "localhost:x" are refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host == DottedIpv4(local)) return true;
  if (IsLoopbackIpv4(local) && EqualsIgnoringAsciiCase(host, "localhost")) return true;
  return std::any_of(
      access.HostNames.begin(), access.HostNames.end(),
      [host](const std::string& name) { return EqualsIgnoringAsciiCase(host, name); });
}

void ReadStatusAddress(const std::string& key, const std::string* value, TStatusAccess& access,
                       std::vector<std::string>* notes) {
  // Set before anything can return, so a missing or unreadable value ends on the loopback address
  // and not on the one read before.
  access.Address = TStatusAccess::kDefaultAddress;
  if (!value) return;
  if (ParseDottedIpv4(*value)) {
    access.Address = *value;
  } else if (notes) {
    notes->push_back(key + "=" + *value +
                     Gbk(" 无法识别 (应为点分的 IPv4 地址，如 0.0.0.0 或 10.0.0.5)，状态页只在 ") +
                     TStatusAccess::kDefaultAddress + Gbk(" 提供"));
  }
}

void ReadStatusHostNames(const std::string& key, const std::string* value, TStatusAccess& access,
                         std::vector<std::string>* notes) {
  access.HostNames.clear();
  if (!value) return;
  std::vector<std::string_view> unread;
  for (const std::string_view entry : Entries(*value)) {
    // A dotted address passes this test too, so HostNames may hold addresses, for instance the one
    // a forwarded port is reached by.
    if (IsHostName(entry)) {
      access.HostNames.push_back(Lower(entry));
    } else {
      unread.push_back(entry);
    }
  }
  NoteUnread(key, unread, "应为主机名或 IPv4 地址", "不会接受这些名称", notes);
}

void ReadStatusAllowed(const std::string& key, const std::string* value, TStatusAccess& access,
                       std::vector<std::string>* notes) {
  access.Allowed.clear();
  if (!value) return;
  std::vector<std::string_view> unread;
  for (const std::string_view entry : Entries(*value)) {
    if (const std::optional<TIpv4Range> range = ParseRange(entry)) {
      access.Allowed.push_back(*range);
    } else {
      unread.push_back(entry);
    }
  }
  NoteUnread(key, unread, "应为点分的 IPv4 地址，或 地址/位数 如 10.0.0.0/24",
             "这些条目不放行任何地址", notes);
}

// 本机 is written unconditionally, matching StatusClientAllowed, which admits loopback without a
// list entry.
std::string StatusAccessLine(const TStatusAccess& access) {
  std::string line = Gbk("状态页允许访问: 本机");
  for (const TIpv4Range& r : access.Allowed) line += ", " + r.Text();
  for (size_t i = 0; i < access.HostNames.size(); ++i) {
    line += (i == 0 ? Gbk("；主机名: ") : std::string(", ")) + access.HostNames[i];
  }
  return line;
}
