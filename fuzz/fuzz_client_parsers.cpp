// The command-line peer's parsers on any text: a prefix it accepts is 6 bytes that print back
// as the digits they came from; text it takes as exactly GBK converts back to the same UTF-8;
// a relayed body it reads is cut where the display block and the prefix end, and its parts
// written again are the body; the packets it cuts from a stream, however the stream comes in
// two reads, written again are the bytes they were cut from, and what is left is the rest.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "FuzzCheck.h"

namespace {

std::string HexDigitsOf(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto prefix = ParseHexPrefix(text)) {
    Check(prefix->size() == 6, "a prefix is 6 bytes");
    std::string hex = ToHex(*prefix);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Check(hex == HexDigitsOf(text), "a prefix prints as the digits it was read from");
    Check(ParseHexPrefix(ToHex(*prefix)) == prefix, "a printed prefix reads back");
  }

  std::string problem;
  if (const auto gbk = GbkFromUtf8Exactly(text, &problem)) {
    Check(CodePage::ToUtf8(*gbk) == text, "text taken as exactly GBK converts back");
  } else {
    Check(!problem.empty(), "a refusal says why");
  }

  // The same bytes as a body the relay sent back to the peer.
  TPacketHeader header;
  header.Length = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
  header.Ident = IdentBroadcast;
  if (const auto relayed = DecodeRelayed(header, text)) {
    Check(relayed->Prefix.size() == 6, "a relayed prefix is 6 bytes");
    Check(OutboundTextOffset + relayed->Text.size() == text.size(),
          "display block, prefix and text are the whole body");
    const std::string line = FormatRelayed(*relayed);
    Check(line.find('\n') == std::string::npos, "a relayed broadcast prints as one line");
    std::string again(TShowSettings::Size, '\0');
    relayed->Show.Encode(again.data());
    again += relayed->Prefix + relayed->Text;
    Check(again == text, "a relayed body's parts are the body");
  }

  // The same bytes as the stream the relay sends, in two reads cut where the first byte says.
  TPacketReader reader;
  const size_t cut = text.empty() ? 0 : static_cast<uint8_t>(text[0]) % (text.size() + 1);
  std::string packets;
  for (const std::string_view read :
       {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
    reader.Append(read);
    while (const auto packet = reader.Next()) {
      Check(packet->second.size() == packet->first.Length, "a packet's body is its Length");
      packets += packet->first.Encoded() + packet->second;
    }
  }
  Check(packets + text.substr(packets.size()) == text &&
            reader.Buffered() == text.size() - packets.size(),
        "the packets cut from a stream are its bytes, and the rest is kept");
  return 0;
}
