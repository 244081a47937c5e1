/*
 * Checks the conversions between numbers and the texts exchanged with the meter, then the cutting
 * of byte buffers into strings and the failures of the library bindings. What cannot be converted
 * or resolved must end in a RuntimeError, and most cases compare its number. The bindings test
 * changes the shared library table, so it puts null back at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/bindings/bindings.h"
#include "server/core/conversions.h"

namespace lrd::server {
namespace {

// The sum 0.1 + 0.2 is 0.30000000000000004 at 17 digits and becomes 0.3 at 15. Small values stay
// in plain form longer than with printf's %.15g, which would write 0.00003 as 3e-05.
TEST(R8Text, ShortestDecimalOfAtMost15Digits) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.5, "0.5"},       {999.99, "999.99"}, {2, "2"},        {0.01, "0.01"}, {-1.25, "-1.25"},
               {1064, "1064"},     {0.1 + 0.2, "0.3"}, {1.0 / 3, "0.333333333333333"}, {0, "0"},
               {123456789012.5, "123456789012.5"}, {30, "30"}, {0.0002, "0.0002"}, {1e20, "1e+20"},
               {0.00003, "0.00003"}, {2.5e-7, "2.5e-07"}};
  for (const Case& c : cases) EXPECT_EQ(R8Text(c.value), c.text) << c.value;
}

TEST(ReplyConversion, NumbersIntoEachType) {
  EXPECT_EQ(ToI2(u"1064"), 1064);
  EXPECT_EQ(ToI2(u" 12 "), 12);
  EXPECT_EQ(ToI2(u"2.5"), 2) << "a half goes to the even neighbour";
  EXPECT_EQ(ToI2(u"3.5"), 4);
  EXPECT_EQ(ToI2(u"-2.5"), -2);
  EXPECT_EQ(ToI4(u"99999"), 99999);
  EXPECT_EQ(ToI4(u"1e3"), 1000);
  EXPECT_DOUBLE_EQ(ToR8(u"0.0002"), 0.0002);
  EXPECT_DOUBLE_EQ(ToR8(u"-1.5E+2"), -150);
  EXPECT_EQ(ToBool(u"0"), kFalse);
  EXPECT_EQ(ToBool(u"1"), kTrue);
  // A number other than 0 becomes exactly kTrue; the -7 itself is not kept.
  EXPECT_EQ(ToBool(u"-7"), kTrue);
  EXPECT_EQ(ToBool(u"True"), kTrue);
  EXPECT_EQ(ToBool(u"false"), kFalse);
}

TEST(ReplyConversion, TextThatDoesNotConvertIsARuntimeFailure) {
  struct Case {
    const char16_t* text;
    int32_t number;  // 13 type mismatch, 6 overflow
  } cases[] = {{u"w", 13}, {u"", 13}, {u"12x", 13}, {u"1,5", 13}, {u"--1", 13}, {u"nan", 13},
               {u"40000", 6}, {u"-32769", 6}};
  // Both kinds of failure are told apart by number: 12x is no number at all, while 40000 is one
  // but lies above the 16-bit maximum of 32767, and -32769 is one below the minimum.
  for (const Case& c : cases) {
    try {
      ToI2(c.text);
      ADD_FAILURE() << Narrow(c.text) << " converted";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number, c.number) << Narrow(c.text);
      EXPECT_EQ(e.source, W(kServerName));
    }
  }
  EXPECT_THROW(ToBool(u"yes"), RuntimeError);
  EXPECT_THROW(ToI4(u"3000000000"), RuntimeError);
}

TEST(ByteArrayToString, KeepsZeroBytesAndCutsToTheLength) {
  uint8_t buffer[101] = {'O', 'K'};
  EXPECT_EQ(ByteArrayToString(buffer, sizeof buffer, 2), u"OK");
  // The third byte is a zero from the buffer's initializer. The expected string needs its explicit
  // length, since one built from the bare literal would end at that zero.
  EXPECT_EQ(ByteArrayToString(buffer, sizeof buffer, 3), WString(u"OK\0", 3));
  EXPECT_EQ(ByteArrayToString(buffer, sizeof buffer, 0), u"");
  EXPECT_EQ(ByteArrayToString(buffer, 2, 50), u"OK") << "all of it when the length is larger";
  EXPECT_THROW(ByteArrayToString(buffer, sizeof buffer, -1), RuntimeError);
}

TEST(Bindings, AMissingLibraryOrEntryIsARuntimeFailureEveryTime) {
  UseLibraryTable(nullptr);
  // No library by that name next to the test: each call fails and tries again.
  for (int i = 0; i < 2; ++i) {
    try {
      lib::Sync(0);
      ADD_FAILURE() << "resolved without a library";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number, 53);
    }
  }
  // A table is set here but its entries are empty, which gives 453 with the entry's name, where a
  // library that cannot be loaded gives 53.
  LibraryTable partial;
  UseLibraryTable(&partial);
  try {
    lib::ZeroStart(0);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number, 453);
    EXPECT_NE(Narrow(e.description).find("lrdLibZeroStart"), std::string::npos);
  }
  // The bindings keep the address of this local table, so it must be withdrawn before the function
  // returns.
  UseLibraryTable(nullptr);
}

}  // namespace
}  // namespace lrd::server
