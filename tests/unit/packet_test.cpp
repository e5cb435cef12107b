/*
 * Pins the byte layout of the packet header and of the show settings by decoding and encoding
 * hand-written bytes. Name lengths beyond the field are tried too, since the length byte comes
 * with the data.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/Packet.h"

TEST(Packet, HeaderIsLittleEndianPackedAndKeepsTheUnusedNameBytes) {
  // The length is given because the bytes may hold zeros: 5 here, 18 of filler and the Ident make
  // the 24 of a header.
  std::string wire("\x34\x12\x02S1", 5);
  wire += std::string(18, 'q') + "\x07";
  ASSERT_EQ(wire.size(), TPacketHeader::Size);

  const TPacketHeader h = TPacketHeader::Decode(wire.data());
  EXPECT_EQ(h.Length, 0x1234);
  EXPECT_EQ(h.NameLength, 2);
  EXPECT_EQ(h.Ident, 7);
  EXPECT_EQ(h.NameText(), "S1");
  // The filler after the name has to survive decoding and encoding.
  EXPECT_EQ(h.Encoded(), wire);
}

TEST(Packet, NameTextNeverReachesPastTheTwentyNameBytes) {
  std::string wire("\x00\x00", 2);
  wire += '\0';
  wire += "ABCDEFGHIJKLMNOPQRST";
  wire += '\x01';
  const struct {
    uint8_t lengthByte;
    std::string expected;
  } cases[] = {{0, ""},
               {3, "ABC"},
               {20, "ABCDEFGHIJKLMNOPQRST"},
               {21, "ABCDEFGHIJKLMNOPQRST"},
               {255, "ABCDEFGHIJKLMNOPQRST"}};
  for (const auto& c : cases) {
    wire[2] = static_cast<char>(c.lengthByte);
    EXPECT_EQ(TPacketHeader::Decode(wire.data()).NameText(), c.expected) << int(c.lengthByte);
  }
}

TEST(Packet, ShowSettingsAreSevenPackedBytesWithSignedOffsets) {
  TShowSettings s;
  s.ShowPos = 2;
  s.FontSize = 11;
  s.LineSpace = 10;
  s.ShowX = -2;
  s.ShowY = 300;
  std::string bytes(TShowSettings::Size, '\0');
  s.Encode(bytes.data());
  // Offsets are little-endian two's complement: -2 is FE FF, and 300, or 0x012C, is 2C 01.
  EXPECT_EQ(bytes, std::string("\x02\x0B\x0A\xFE\xFF\x2C\x01", 7));

  const TShowSettings back = TShowSettings::Decode(bytes.data());
  EXPECT_EQ(back.ShowPos, 2);
  EXPECT_EQ(back.FontSize, 11);
  EXPECT_EQ(back.LineSpace, 10);
  EXPECT_EQ(back.ShowX, -2);
  EXPECT_EQ(back.ShowY, 300);
}
