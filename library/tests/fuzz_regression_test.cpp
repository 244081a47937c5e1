// Inputs the fuzz targets (fuzz/) found the library wrong on, kept as plain tests so
// that the daily suite holds them without a fuzzer. Each input also sits in the target's
// corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/lrdlib.h"
#include "library/src/state_query.h"

namespace {

const char* kFullDump = "1,TOP,0,MEAN,A,10,100,633,190,950,0,1.5,-1,3,10,0,1,5,W,1,2.0,0.0002,30,0,0,0,0,2,1,1,0,0,+++\r\n";

// The dump with the token of one field replaced.
std::string WithToken(int field, const std::string& token) {
  std::string dump = kFullDump;
  size_t start = 0;
  for (int i = 0; i < field; ++i) start = dump.find(',', start) + 1;
  return dump.replace(start, dump.find(',', start) - start, token);
}

template <typename Record>
int16_t Parse(const std::string& text, Record& record) {
  std::memset(&record, 0, sizeof record);
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return lrd::lib::ParseSettingsDump(buffer.data(), &record);
}

template <typename T>
double Real(T v) {
  return static_cast<double>(v);
}

// settings_dump_fuzzer: a real token with a second sign ("+-1") was read as a number,
// since the digits' own conversion takes a minus after the one sign already read.
TEST(FuzzRegression, ARealTokenHasOneSignAtMost) {
  struct Case {
    const char* token;
    double expected;
  } cases[] = {
      {"--1.5", 0.0}, {"+-2", 0.0}, {"-+2", 0.0}, {" - 2", 0.0}, {"++2", 0.0},
      {"-1.5", -1.5}, {"+2.5", 2.5}, {" -0.25", -0.25}, {"-2e1", -20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "token '" << c.token << "'");
    InstrumentState r1;
    InstrumentState2 r2;
    const std::string dump = WithToken(20, c.token);
    EXPECT_EQ(Parse(dump, r1), LRD_TRUE);
    EXPECT_EQ(Parse(dump, r2), LRD_TRUE);
    EXPECT_EQ(Real(r1.Range), c.expected);
    EXPECT_EQ(Real(r2.Range), c.expected);
    EXPECT_EQ(Real(r2.MinRange), 0.0002) << "the fields around it are untouched";
  }

  // The input as the fuzzer left it: field 11 is "+-1", and the dump has no end token.
  InstrumentState2 r2;
  EXPECT_EQ(Parse(std::string(",\n,,,,\n,,\n\n+-1"), r2), LRD_FALSE);
  EXPECT_EQ(Real(r2.AreaCorrectionDiameter), 0.0);
}

}  // namespace
