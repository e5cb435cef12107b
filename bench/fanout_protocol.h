// How the fan-out load speaks to one kind of server. The loop owns the sockets, the messages
// and the figures; a protocol says what to send and takes apart what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fanout_options.h"

namespace fanout {

// The relay's prefix, little-endian: the sender's sequence number (4 bytes), the sender (2).
constexpr size_t kPrefixSize = 6;
inline void PutPrefix(char* p, uint64_t seq, uint16_t sender) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<char>(seq >> (8 * b));
  p[4] = static_cast<char>(sender);
  p[5] = static_cast<char>(sender >> 8);
}

// One message as a publisher sends it; the loop writes the text's head (and the prefix, when
// there is one) into each copy.
struct TPublishTemplate {
  std::string packet;
  size_t textOff = 0;
  std::optional<size_t> prefixOff;  // the relay's 6-byte prefix
  std::string name;                 // bytes a delivery must echo (the relay's name field)
};

// What a protocol reports while it reads. Not thread safe, but in the loop.
class TDeliveries {
 public:
  // A message's text as it reached connection conn, its size already checked; name and
  // prefix are what came back of the sender's name field and prefix, when the wire has them.
  virtual void OnText(size_t conn, const char* text, const char* name, const char* prefix,
                      int64_t now) = 0;
  // Something arrived that should not have; the stream can still be followed.
  virtual void OnMalformed() = 0;
  // Bytes the protocol must answer with (a keep-alive), queued behind anything waiting.
  virtual void Reply(size_t conn, std::string_view bytes) = 0;

 protected:
  ~TDeliveries() = default;
};

class TProtocol {
 public:
  // Parse's answer when the stream cannot be followed: the connection is closed.
  static constexpr size_t kBroken = static_cast<size_t>(-1);

  virtual ~TProtocol() = default;
  // Publishers have connections of their own, not among the receivers.
  virtual bool PublishersApart() const = 0;
  // What a connection sends first (login, subscription); may be empty.
  virtual std::string Greeting(bool receiver) const = 0;
  virtual TPublishTemplate Template(size_t publisher, const std::string& text) const = 0;
  // Takes what it can of the n bytes read on connection conn and returns how many it used
  // (the rest waits for more), or kBroken.
  virtual size_t Parse(size_t conn, bool receiver, const char* p, size_t n, int64_t now,
                       TDeliveries& to) const = 0;
};

std::unique_ptr<TProtocol> MakeRelayProtocol(const Options& o);
std::unique_ptr<TProtocol> MakeRedisProtocol(const Options& o);
std::unique_ptr<TProtocol> MakeNatsProtocol(const Options& o);

}  // namespace fanout
