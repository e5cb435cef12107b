// Who may read the status page, and under which names. The page listens on one address
// (127.0.0.1 unless the operator names another); a client is served when it comes from the
// loopback network or from an address the operator lists, and a request only when its Host
// names the address it reached, or a name the operator lists: a web page elsewhere must not
// read the page through a name of its own that resolves to this box.
//
// The settings that say so are read here too, and each entry that cannot be read is left out
// with a note: what cannot be read never opens the page wider than what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Addresses with the same first Bits bits as Network (host order); Bits 32: one address.
struct TIpv4Range {
  uint32_t Network = 0;
  int Bits = 32;

  bool Contains(uint32_t address) const;
  // "10.0.0.7", or "10.1.0.0/16".
  std::string Text() const;
  bool operator==(const TIpv4Range&) const = default;
};

struct TStatusAccess {
  static constexpr const char* kDefaultAddress = "127.0.0.1";

  // Where the page listens: dotted IPv4 as written (0.0.0.0: every address of the box).
  std::string Address = kDefaultAddress;
  // Names a request's Host may carry besides the address it reached, lower-cased.
  std::vector<std::string> HostNames;
  // Clients served besides those of the loopback network.
  std::vector<TIpv4Range> Allowed;

  bool operator==(const TStatusAccess&) const = default;
};

// Dotted IPv4 as the relay writes an address (four numbers up to 255, no leading zeros,
// nothing around them) to host order; nullopt when text is not one.
std::optional<uint32_t> ParseDottedIpv4(std::string_view text);
std::string DottedIpv4(uint32_t address);
// 127.0.0.0/8.
bool IsLoopbackIpv4(uint32_t address);

// A client from address (host order) may be served.
bool StatusClientAllowed(const TStatusAccess& access, uint32_t address);
// A request with this Host header, on a connection that reached local (host order), may be
// answered: the host (a port after it is not looked at) is local's dotted address, localhost
// when local is a loopback address, or a listed name, without regard to ASCII case.
bool StatusHostAllowed(const TStatusAccess& access, std::string_view host, uint32_t local);

// The settings' values (GBK) into access; what cannot be read goes to notes, each a line for
// the operator (GBK), and is left out: an address that does not parse leaves the page on
// 127.0.0.1, an entry of a list that does not parse allows nothing. value nullptr: the key is
// not there.
void ReadStatusAddress(const std::string& key, const std::string* value, TStatusAccess& access,
                       std::vector<std::string>* notes);
void ReadStatusHostNames(const std::string& key, const std::string* value, TStatusAccess& access,
                         std::vector<std::string>* notes);
void ReadStatusAllowed(const std::string& key, const std::string* value, TStatusAccess& access,
                       std::vector<std::string>* notes);

// Who may read the page, for the log (GBK): "状态页允许访问: 本机, 10.0.0.7；主机名: a, b".
std::string StatusAccessLine(const TStatusAccess& access);
