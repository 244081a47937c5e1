// hex2table: Intel HEX records become ImageRecords of at most 16 bytes, in file order.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "hex2table.h"

namespace {

std::vector<ImageRecord> Parse(const std::string &text) {
  std::istringstream in(text);
  return hex2table::ParseIntelHex(in);
}

TEST(Hex2TableTest, SplitsLongRecordsKeepsFileOrderAndStopsAtEnd) {
  // 20 bytes at 0x0100, then 3 bytes at 0x0000, then the end record, then junk never read.
  std::string hex =
      ":14010000000102030405060708090A0B0C0D0E0F101112132D\n"
      ":030000000200807B\n"
      ":00000001FF\r\n:ZZ\n";
  std::vector<ImageRecord> r = Parse(hex);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Address, 0x0100);
  EXPECT_EQ(r[0].Length, 16);
  EXPECT_EQ(r[0].Data[15], 0x0F);
  EXPECT_EQ(r[1].Address, 0x0110);
  EXPECT_EQ(r[1].Length, 4);
  EXPECT_EQ(r[1].Data[3], 0x13);
  EXPECT_EQ(r[1].Data[4], 0);  // bytes beyond the length stay 0
  EXPECT_EQ(r[2].Address, 0x0000);
  EXPECT_EQ(r[2].Length, 3);
  for (const ImageRecord &x : r) EXPECT_EQ(x.Type, 0);
}

TEST(Hex2TableTest, RejectsMalformedFiles) {
  const char *bad[] = {
      ":0300000002008079\n:00000001FF\n",  // checksum
      "0300000002008078\n:00000001FF\n",   // no colon
      ":0400000002008078\n:00000001FF\n",  // count does not match
      ":030000000200807B\n",               // no end record
      ":020000040001F9\n:00000001FF\n",    // linear base beyond 64 KiB
      ":03FFFF000200807D\n:00000001FF\n",  // runs past 64 KiB
  };
  for (const char *text : bad) EXPECT_THROW(Parse(text), std::runtime_error) << text;
}

TEST(Hex2TableTest, EmitsATableEndedByTheEndRecord) {
  std::vector<ImageRecord> r = Parse(":020010000102EB\n:00000001FF\n");
  std::string c = hex2table::EmitTable(r, "MainImage", "main.hex");
  EXPECT_NE(c.find("const ImageRecord MainImage[] = {"), std::string::npos);
  EXPECT_NE(c.find("{2, 0, 0x0010, IMAGE_RECORD_DATA, {0x01, 0x02}, 0},"), std::string::npos);
  EXPECT_NE(c.find("IMAGE_RECORD_END_MARK,\n};"), std::string::npos);
}

ImageRecord Record(uint16_t address, uint8_t length) {
  ImageRecord r{};
  r.Address = address;
  r.Length = length;
  return r;
}

TEST(Hex2TableTest, LimitIsTheFirstAddressAnImageMayNotUse) {
  const unsigned limit = 0x1800;
  EXPECT_NO_THROW(hex2table::CheckLimit({Record(0x0000, 16), Record(0x17F0, 16)}, limit, "main"));
  EXPECT_THROW(hex2table::CheckLimit({Record(0x0000, 16), Record(0x17F1, 16)}, limit, "main"),
               std::runtime_error);
  EXPECT_THROW(hex2table::CheckLimit({Record(0x1800, 1)}, limit, "main"), std::runtime_error);
}

TEST(Hex2TableTest, SummaryAndCountsDescribeTheTables) {
  std::vector<ImageRecord> main_image = {Record(0x0100, 16), Record(0x0000, 3), Record(0x0110, 5)};
  std::vector<ImageRecord> loader_image = {Record(0x0040, 2)};
  hex2table::ImageSummary sum = hex2table::Summarize(main_image);
  EXPECT_EQ(sum.records, 3u);
  EXPECT_EQ(sum.full_records, 1u);
  EXPECT_EQ(sum.bytes, 24u);
  EXPECT_EQ(sum.low, 0x0000u);
  EXPECT_EQ(sum.end, 0x0115u);
  EXPECT_NE(hex2table::SizeReport("main image", main_image, 0x1800).find("24 bytes in   3 records"),
            std::string::npos);

  std::string counts = hex2table::EmitCounts(main_image, loader_image);
  EXPECT_NE(counts.find("#define MAIN_IMAGE_RECORDS 4\n"), std::string::npos);
  EXPECT_NE(counts.find("#define LOADER_IMAGE_RECORDS 2\n"), std::string::npos);
  std::string c = hex2table::EmitImages(main_image, loader_image);
  size_t main_at = c.find(".Main ="), loader_at = c.find(".Loader =");
  ASSERT_NE(main_at, std::string::npos);
  ASSERT_NE(loader_at, std::string::npos);
  // Each table closes with its own end record.
  size_t end_of_main = c.find("IMAGE_RECORD_END_MARK", main_at);
  EXPECT_LT(end_of_main, loader_at);
  EXPECT_NE(c.find("IMAGE_RECORD_END_MARK", loader_at), std::string::npos);
  EXPECT_NE(c.find("{2, 0, 0x0040, IMAGE_RECORD_DATA, {0x00, 0x00}, 0},", loader_at), std::string::npos);
}

}  // namespace
