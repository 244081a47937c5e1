#include <gtest/gtest.h>

#include "library/lrdlib.h"

extern "C" int lrdHeaderCompilesAsC(void);

TEST(Header, RecordsKeepTheirLayoutInCAndCpp) {
  EXPECT_EQ(lrdHeaderCompilesAsC(), 112);
  EXPECT_EQ(sizeof(InstrumentState), 92u);
  EXPECT_EQ(sizeof(DataPacket), 8u);
  EXPECT_EQ(sizeof(StatusChange), 6u);
}

TEST(Header, ResultValuesAreSixteenBit) {
  EXPECT_EQ(static_cast<uint16_t>(LRD_TRUE), 0xFFFFu);
  EXPECT_EQ(LRD_FALSE, 0);
  EXPECT_EQ(LRD_BRACKET_SUPPRESSED, -2);
  EXPECT_EQ(LRD_BRACKET_RESTORED, -3);
}
