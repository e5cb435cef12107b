// The relay's own wire format: a 24-byte header, a 6-byte prefix and the text; what comes back
// carries a 7-byte display block before the prefix.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/Packet.h"
#include "fanout_protocol.h"

namespace fanout {

namespace {

static_assert(kPrefixSize == BroadcastPrefixSize);

class TRelayProtocol final : public TProtocol {
 public:
  explicit TRelayProtocol(const Options& o) : size_(static_cast<size_t>(o.size)) {}

  bool PublishersApart() const override { return false; }
  std::string Greeting(bool) const override { return {}; }

  TPublishTemplate Template(size_t publisher, const std::string& text) const override {
    char name[TPacketHeader::NameCapacity + 1];
    std::snprintf(name, sizeof name, "load-%03u", static_cast<unsigned>(publisher % 1000));
    TPacketHeader h;
    h.Length = static_cast<uint16_t>(BroadcastPrefixSize + text.size());
    h.NameLength = static_cast<uint8_t>(std::strlen(name));
    std::copy_n(name, h.NameLength, h.Name.begin());
    h.Ident = IdentBroadcast;
    TPublishTemplate t;
    t.packet = h.Encoded() + std::string(BroadcastPrefixSize, '\0') + text;
    t.prefixOff = TPacketHeader::Size;
    t.textOff = TPacketHeader::Size + BroadcastPrefixSize;
    // The name length byte and all 20 name bytes come back as sent.
    t.name = t.packet.substr(2, 1 + TPacketHeader::NameCapacity);
    return t;
  }

  size_t Parse(size_t conn, bool receiver, const char* p, size_t n, int64_t now,
               TDeliveries& to) const override {
    const size_t expectLength = OutboundTextOffset + size_;
    size_t pos = 0;
    while (n - pos >= TPacketHeader::Size) {
      const TPacketHeader h = TPacketHeader::Decode(p + pos);
      const size_t whole = TPacketHeader::Size + h.Length;
      if (n - pos < whole) break;
      const char* body = p + pos + TPacketHeader::Size;
      if (!receiver) {
        // A publisher on another relay gets its relay's copies back: not what is measured.
      } else if (h.Ident != IdentBroadcast || h.Length != expectLength) {
        to.OnMalformed();
      } else {
        to.OnText(conn, body + OutboundTextOffset, p + pos + 2, body + TShowSettings::Size, now);
      }
      pos += whole;
    }
    return pos;
  }

 private:
  size_t size_;
};

}  // namespace

std::unique_ptr<TProtocol> MakeRelayProtocol(const Options& o) {
  return std::make_unique<TRelayProtocol>(o);
}

}  // namespace fanout
