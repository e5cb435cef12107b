// Core NATS: every connection sends CONNECT (verbose off, so no +OK per command); receivers
// SUB to one subject, publishers PUB to it, and the server's MSG lines carry the text.
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "fanout_protocol.h"

namespace fanout {

namespace {

// Bounds what a connection accepts: INFO is the longest control line (well under 4 kB), and
// any message we send fits.
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxPayload = 128 * 1024;
constexpr std::string_view kSid = "1";

// Splits s at runs of blanks into at most out.size() words; how many there were, or
// out.size() + 1 when there are more.
template <size_t N>
size_t Words(std::string_view s, std::array<std::string_view, N>& out) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (count == N) return N + 1;
    out[count++] = s.substr(start, i - start);
  }
  return count;
}

class TNatsProtocol final : public TProtocol {
 public:
  explicit TNatsProtocol(const Options& o)
      : subject_(o.channel), size_(static_cast<size_t>(o.size)) {}

  bool PublishersApart() const override { return true; }

  std::string Greeting(bool receiver) const override {
    std::string g = R"(CONNECT {"verbose":false,"pedantic":false})";
    g += "\r\n";
    if (receiver) {
      g += "SUB ";
      g += subject_;
      g += " ";
      g += kSid;
      g += "\r\n";
    }
    return g;
  }

  TPublishTemplate Template(size_t, const std::string& text) const override {
    TPublishTemplate t;
    t.packet = "PUB ";
    t.packet += subject_;
    t.packet += " ";
    t.packet += std::to_string(text.size());
    t.packet += "\r\n";
    t.textOff = t.packet.size();
    t.packet += text;
    t.packet += "\r\n";
    return t;
  }

  size_t Parse(size_t conn, bool receiver, const char* p, size_t n, int64_t now,
               TDeliveries& to) const override {
    size_t pos = 0;
    while (pos < n) {
      const auto* eol = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
      if (!eol) return n - pos > kMaxLine ? kBroken : pos;
      const auto lineEnd = static_cast<size_t>(eol - p);
      if (lineEnd - pos > kMaxLine || lineEnd == pos || p[lineEnd - 1] != '\r') return kBroken;
      const std::string_view line(p + pos, lineEnd - 1 - pos);
      const size_t next = lineEnd + 1;
      if (!line.starts_with("MSG ")) {
        if (!Control(conn, line, to)) return kBroken;
        pos = next;
        continue;
      }
      // MSG <subject> <sid> [reply-to] <#bytes>
      std::array<std::string_view, 5> w;
      const size_t words = Words(line, w);
      if (words != 4 && words != 5) return kBroken;
      const std::string_view length = w[words - 1];
      size_t len = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), len);
      if (ec != std::errc() || end != length.data() + length.size() || len > kMaxPayload)
        return kBroken;
      if (n - next < len + 2) return pos;  // the rest of the message is still to come
      const char* payload = p + next;
      if (payload[len] != '\r' || payload[len + 1] != '\n') return kBroken;
      pos = next + len + 2;
      if (!receiver || words != 4 || w[1] != subject_ || w[2] != kSid || len != size_)
        to.OnMalformed();
      else
        to.OnText(conn, payload, nullptr, nullptr, now);
    }
    return pos;
  }

 private:
  // Every line but MSG; false when it is none the server sends.
  static bool Control(size_t conn, std::string_view line, TDeliveries& to) {
    if (line == "PING") {
      // The server closes a connection that leaves its pings unanswered.
      to.Reply(conn, "PONG\r\n");
    } else if (line == "PONG" || line == "+OK" || line.starts_with("INFO ")) {
    } else if (line.starts_with("-ERR")) {
      to.OnMalformed();
    } else {
      return false;
    }
    return true;
  }

  std::string subject_;
  size_t size_;
};

}  // namespace

std::unique_ptr<TProtocol> MakeNatsProtocol(const Options& o) {
  return std::make_unique<TNatsProtocol>(o);
}

}  // namespace fanout
