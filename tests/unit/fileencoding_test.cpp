/*
 * Checks that the encoding of a file is told from its bytes alone, with GBK as the answer whenever
 * they are not valid UTF-8 or are plain ASCII, and that text converted to each encoding is
 * detected as such and converts back unchanged.
 */
#include "platform/FileEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

TEST(FileEncoding, UnicodeOnlyWhenTheBytesCanOnlyBeUtf8) {
  struct Row {
    std::string bytes;
    TFileEncoding expected;
  };
  // The mark does not decide by itself: followed by GBK bytes it still gives kGbk. F4 90 80 80
  // would be U+110000, past the last code point.
  const Row rows[] = {
      {"", TFileEncoding::kGbk},
      {"127.0.0.1\r\n", TFileEncoding::kGbk},  // ASCII reads the same either way
      {"攻城\r\n", TFileEncoding::kUtf8},
      {kBom + "127.0.0.1\r\n", TFileEncoding::kUtf8Bom},
      {kBom + "攻城", TFileEncoding::kUtf8Bom},
      {Gbk("攻城\r\n"), TFileEncoding::kGbk},
      {Gbk("[配置]\r\n端口=1\r\n"), TFileEncoding::kGbk},
      {Gbk("草 辅 助 群 妈 爸 爷 奶 吊 叼 赌 死 网站 网址"), TFileEncoding::kGbk},
      // Broken or overlong UTF-8, a surrogate, a sequence cut at the end: not UTF-8.
      {"\xC0\xAF", TFileEncoding::kGbk},
      {"\xED\xA0\x80", TFileEncoding::kGbk},
      {"\xE6\x94", TFileEncoding::kGbk},
      {"\xF4\x90\x80\x80", TFileEncoding::kGbk},
      {kBom + Gbk("攻城"), TFileEncoding::kGbk},
      {"\xF0\x9F\x98\x80", TFileEncoding::kUtf8},  // four bytes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    EXPECT_EQ(DetectFileEncoding(r.bytes), r.expected);
  }
}

TEST(FileEncoding, ConversionRoundTripsAndDropsTheMarkOnReading) {
  // Needs characters outside ASCII: plain ASCII written as kUtf8 would be detected as kGbk.
  const std::string gbk = Gbk("今晚攻城\r\nwww\r\n");
  for (const TFileEncoding e :
       {TFileEncoding::kGbk, TFileEncoding::kUtf8, TFileEncoding::kUtf8Bom}) {
    SCOPED_TRACE(EncodingName(e));
    const std::string bytes = GbkToFileBytes(gbk, e);
    EXPECT_EQ(DetectFileEncoding(bytes), e);
    EXPECT_EQ(FileBytesToGbk(bytes, e), gbk);
  }
  // Pins the bytes themselves, since a round trip could hide matching errors in both directions.
  EXPECT_EQ(GbkToFileBytes(gbk, TFileEncoding::kUtf8Bom), kBom + "今晚攻城\r\nwww\r\n");
}

}  // namespace
