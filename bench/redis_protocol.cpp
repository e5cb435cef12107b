// Redis pub/sub in RESP: receivers SUBSCRIBE to one channel, publishers PUBLISH to it.
#include <array>
#include <cstring>
#include <string_view>

#include "fanout_protocol.h"

namespace fanout {

namespace {

// Bounds what a subscriber accepts: any message we send fits.
constexpr int64_t kMaxBulk = 128 * 1024;

// Reads "<integer>\r\n" at p; the bytes used, 0 when it has not all come, -1 when it is wrong.
int ReadInteger(const char* p, const char* end, int64_t* v) {
  // Returns 0 for "12" and "12\r", 4 for "12\r\n" and -1 for "x". The output is written only in
  // the last case but one, when the whole integer is there.
  int64_t x = 0;
  bool negative = false;
  const char* q = p;
  if (q < end && *q == '-') {
    negative = true;
    ++q;
  }
  // Stopping after 18 digits keeps x below 10^18, so it cannot overflow; a 19th digit is then
  // found where '\r' has to be and makes the integer wrong.
  const char* digits = q;
  while (q < end && *q >= '0' && *q <= '9' && q - digits < 18) x = x * 10 + (*q++ - '0');
  // Has to come before the look at *q, which at end would read past the buffer.
  if (q == end) return 0;
  if (q == digits || *q != '\r') return -1;
  if (q + 1 == end) return 0;
  if (q[1] != '\n') return -1;
  *v = negative ? -x : x;
  return static_cast<int>(q + 2 - p);
}

// "$<length>\r\n<bytes>\r\n"
std::string Bulk(std::string_view s) {
  std::string out = "$";
  out += std::to_string(s.size());
  out += "\r\n";
  out += s;
  out += "\r\n";
  return out;
}

// Keeps nothing per connection: Parse works only from the bytes it is given and returns how many
// whole replies took up, so the bytes of an unfinished one must be passed in again from its start.
class TRedisProtocol final : public TProtocol {
 public:
  explicit TRedisProtocol(const Options& o)
      : channel_(o.channel), channelBulk_(Bulk(o.channel)), size_(static_cast<size_t>(o.size)) {}

  // In RESP2 a connection that has subscribed may not send PUBLISH, so one connection cannot play
  // both parts.
  bool PublishersApart() const override { return true; }

  std::string Greeting(bool receiver) const override {
    if (!receiver) return {};
    std::string command = "*2\r\n$9\r\nSUBSCRIBE\r\n";
    return command += channelBulk_;
  }

  TPublishTemplate Template(size_t, const std::string& text) const override {
    TPublishTemplate t;
    t.packet = "*3\r\n$7\r\nPUBLISH\r\n";
    t.packet += channelBulk_;
    t.packet += Bulk(text);
    // The packet ends with the text and its "\r\n", so the offset is counted back from the end:
    // for a 3-byte text it is the packet's size less 5.
    t.textOff = t.packet.size() - 2 - text.size();
    return t;
  }

  size_t Parse(size_t conn, bool receiver, const char* p, size_t n, int64_t now,
               TDeliveries& to) const override {
    return receiver ? ParseSubscriber(conn, p, n, now, to) : ParsePublisher(p, n, to);
  }

 private:
  // A publisher hears only PUBLISH replies: ":<subscribers>\r\n" or "-<error>\r\n".
  static size_t ParsePublisher(const char* p, size_t n, TDeliveries& to) {
    const char* const end = p + n;
    size_t pos = 0;
    while (pos < n) {
      const char* q = p + pos;
      int64_t v = 0;
      if (*q == ':') {
        const int used = ReadInteger(q + 1, end, &v);
        if (used < 0) return kBroken;
        // pos still stands at the ':' of the unfinished reply, so the count returned leaves that
        // reply out.
        if (used == 0) break;
        pos += 1 + static_cast<size_t>(used);
      } else if (*q == '-') {
        const void* eol = std::memchr(q, '\n', static_cast<size_t>(end - q));
        if (!eol) {
          // Without this limit an error line that never ends would be waited for forever.
          if (n - pos > 4096) return kBroken;
          break;
        }
        to.OnMalformed();
        pos = static_cast<size_t>(static_cast<const char*>(eol) - p) + 1;
      } else {
        return kBroken;
      }
    }
    return pos;
  }

  // A subscriber hears arrays: ["subscribe", channel, count] and ["message", channel, payload].
  size_t ParseSubscriber(size_t conn, const char* p, size_t n, int64_t now, TDeliveries& to) const {
    const char* const end = p + n;
    size_t pos = 0;
    while (pos < n) {
      const char* q = p + pos;
      int64_t v = 0;
      if (*q != '*') return kBroken;
      const int head = ReadInteger(q + 1, end, &v);
      // v is set only when head is positive, so the element count is compared only then.
      if (head < 0 || (head > 0 && v != 3)) return kBroken;
      if (head == 0) break;
      const char* r = q + 1 + head;
      std::array<std::string_view, 3> bulk;
      // Stays -1 unless an integer element comes, which tells a confirmation with its count from
      // one without.
      int64_t count = -1;
      bool whole = true;
      for (int k = 0; k < 3 && whole; ++k) {
        if (r == end) {
          whole = false;
          break;
        }
        const char kind = *r;
        if (kind != '$' && kind != ':') return kBroken;
        const int used = ReadInteger(r + 1, end, &v);
        if (used < 0) return kBroken;
        if (used == 0) {
          whole = false;
          break;
        }
        r += 1 + used;
        if (kind == ':') {
          count = v;
          continue;
        }
        // Checked before v is used in any pointer arithmetic; it also refuses the null bulk "$-1".
        if (v < 0 || v > kMaxBulk) return kBroken;
        // The payload and its "\r\n" must both be there, which keeps r[v] and r[v + 1] inside the
        // buffer.
        if (end - r < v + 2) {
          whole = false;
          break;
        }
        if (r[v] != '\r' || r[v + 1] != '\n') return kBroken;
        // A view into the caller's buffer, not a copy. An integer element leaves its slot empty.
        bulk[static_cast<size_t>(k)] = std::string_view(r, static_cast<size_t>(v));
        r += v + 2;
      }
      // Nothing is delivered from a partial array; pos is still at its '*', and the array is
      // parsed again from there.
      if (!whole) break;
      pos = static_cast<size_t>(r - p);
      if (bulk[1] != channel_) {
        to.OnMalformed();
      } else if (bulk[0] == "message") {
        if (bulk[2].size() != size_)
          to.OnMalformed();
        else
          to.OnText(conn, bulk[2].data(), nullptr, nullptr, now);
      } else if (bulk[0] != "subscribe" || count < 0) {
        to.OnMalformed();
      }
    }
    return pos;
  }

  std::string channel_;
  // Encoded once, as both the greeting and each publish template need it.
  std::string channelBulk_;
  size_t size_;
};

}  // namespace

std::unique_ptr<TProtocol> MakeRedisProtocol(const Options& o) {
  return std::make_unique<TRedisProtocol>(o);
}

}  // namespace fanout
