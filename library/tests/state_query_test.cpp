// The settings dump: the parser on its own over a table of texts, then the exchange
// with the bench meter.
#include <cstring>
#include <string>

#include "fresh_library.h"
#include "library/src/state_query.h"

namespace {

namespace plat = lrd::platform;
using lrdsim::WireKind;

// Packed fields are read by value: a reference to one would be misaligned.
template <typename T>
T Value(T v) {
  return v;
}

const char* kFullDump = "1,TOP,0,MEAN,A,10,100,633,190,950,0,1.5,-1,3,10,0,1,5,W,1,2.0,0.0002,30,0,0,0,0,2,1,1,0,0,+++\r\n";

std::string WithToken(int field, const std::string& token) {
  std::string dump = kFullDump;
  size_t start = 0;
  for (int i = 0; i < field; ++i) start = dump.find(',', start) + 1;
  size_t end = dump.find(',', start);
  return dump.replace(start, end - start, token);
}

template <typename Record>
int16_t Parse(const std::string& text, Record& record) {
  std::memset(&record, 0, sizeof record);
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return lrd::lib::ParseSettingsDump(buffer.data(), &record);
}

template <typename Record>
void ExpectFullRecord(const Record& r) {
  EXPECT_EQ(r.ProbeType, 1);
  EXPECT_EQ(r.MeterType, 1);
  EXPECT_EQ(r.LastFault, 0);
  EXPECT_EQ(r.StatisticsMode, 4);
  EXPECT_EQ(r.BatchRestartMode, 2);
  EXPECT_EQ(r.BatchSizeSeconds, 10);
  EXPECT_EQ(r.BatchSizePulses, 100);
  EXPECT_EQ(r.Wavelength, 633);
  EXPECT_EQ(r.MinWavelength, 190);
  EXPECT_EQ(r.MaxWavelength, 950);
  EXPECT_EQ(r.AreaCorrectionEnabled, 0);
  EXPECT_EQ(Value(r.AreaCorrectionDiameter), 1.5);
  EXPECT_EQ(r.AverageModeEnabled, -1);
  EXPECT_EQ(r.AverageWindowSizeSeconds, 3);
  EXPECT_EQ(r.AverageWindowSizePulses, 10);
  EXPECT_EQ(r.AttenuationCorrectionModeEnabled, 0);
  EXPECT_EQ(Value(r.AttenuationCorrectionFactor), 1.0);
  EXPECT_EQ(r.TriggerLevel, 5);
  EXPECT_EQ(r.MeasurementMode, 2);
  EXPECT_EQ(r.AutoRangingEnabled, -1);
  EXPECT_EQ(Value(r.Range), 2.0);
  EXPECT_EQ(Value(r.MinRange), static_cast<decltype(r.MinRange)>(0.0002));
  EXPECT_EQ(Value(r.MaxRange), 30.0);
  EXPECT_EQ(r.SpeedupDigitalDisplay, 0);
  EXPECT_EQ(r.SpeedupMeter, 0);
  EXPECT_EQ(r.AnalogOutFullscaleVoltage, 2);
  EXPECT_EQ(r.PowerState, -1);
  EXPECT_EQ(r.Backlight, -1);
  EXPECT_EQ(r.HertzMode, 0);
  EXPECT_EQ(r.HoldMode, 0);
}

TEST(SettingsDump, TheFullReplyFillsEveryFieldInBothLayouts) {
  InstrumentState s1;
  InstrumentState2 s2;
  EXPECT_EQ(Parse(kFullDump, s1), LRD_TRUE);
  EXPECT_EQ(Parse(kFullDump, s2), LRD_TRUE);
  ExpectFullRecord(s1);
  ExpectFullRecord(s2);
  uint8_t raw[sizeof s2];
  std::memcpy(raw, &s2, sizeof raw);
  for (size_t gap : {10u, 34u, 66u, 110u}) EXPECT_EQ(raw[gap] | raw[gap + 1], 0) << gap;
  double diameter;
  std::memcpy(&diameter, raw + 36, 8);
  EXPECT_EQ(diameter, 1.5) << "bytes 36..43 of the second record";
}

TEST(SettingsDump, LineFeedsMayStandForCommas) {
  std::string text = kFullDump;
  for (size_t at : {text.find(','), text.find(",633"), text.rfind(",0,+++")}) text[at] = '\n';
  InstrumentState2 r;
  EXPECT_EQ(Parse(text, r), LRD_TRUE);
  ExpectFullRecord(r);
}

TEST(SettingsDump, SingleTokensConvertByTheirRule) {
  struct Case {
    int field;
    std::string token;
    int16_t InstrumentState2::*member;
    int expected;
  } cases[] = {
      {0, "16", &InstrumentState2::ProbeType, 0},    {0, "22", &InstrumentState2::ProbeType, 1},
      {0, "17", &InstrumentState2::ProbeType, 3},    {0, "18", &InstrumentState2::ProbeType, 2},
      {0, "14", &InstrumentState2::ProbeType, 1},    {0, "15", &InstrumentState2::ProbeType, 0},
      {0, "-1", &InstrumentState2::ProbeType, 0},    {0, "23", &InstrumentState2::ProbeType, 0},
      {1, "tOp", &InstrumentState2::MeterType, 1},   {1, "TOPS", &InstrumentState2::MeterType, 0},
      {1, "TO", &InstrumentState2::MeterType, 2},    {1, "p", &InstrumentState2::MeterType, 3},
      {3, "mean", &InstrumentState2::StatisticsMode, 4}, {3, "STDV", &InstrumentState2::StatisticsMode, 5},
      {2, "70000", &InstrumentState2::LastFault, 70000 - 65536}, {2, "  -7x", &InstrumentState2::LastFault, -7},
      {2, "x", &InstrumentState2::LastFault, 0},     {27, "5", &InstrumentState2::AnalogOutFullscaleVoltage, 3},
      {27, "3", &InstrumentState2::AnalogOutFullscaleVoltage, 0}, {18, "j", &InstrumentState2::MeasurementMode, 1},
      {28, "0", &InstrumentState2::PowerState, 0},   {28, "7", &InstrumentState2::PowerState, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field << " token '" << c.token << "'");
    InstrumentState2 r;
    EXPECT_EQ(Parse(WithToken(c.field, c.token), r), LRD_TRUE);
    EXPECT_EQ(r.*(c.member), c.expected);
  }
  InstrumentState2 r;
  Parse(WithToken(20, " 1.25e-3"), r);
  EXPECT_DOUBLE_EQ(Value(r.Range), 0.00125);
  Parse(WithToken(20, "volts"), r);
  EXPECT_EQ(Value(r.Range), 0.0);
}

TEST(SettingsDump, AnUnknownWordSetsOnlyItsOwnField) {
  InstrumentState2 r;
  EXPECT_EQ(Parse(WithToken(4, "X"), r), LRD_TRUE);
  EXPECT_EQ(r.BatchRestartMode, 0);
  EXPECT_EQ(r.StatisticsMode, 4);
  EXPECT_EQ(r.BatchSizeSeconds, 10);
}

TEST(SettingsDump, TheEndTokenDecides) {
  InstrumentState2 r;
  std::string noEnd = kFullDump;
  noEnd.replace(noEnd.find("0,0,+++"), 7, "0,1");  // HoldMode 1, and no "+++"
  EXPECT_EQ(Parse(noEnd, r), LRD_FALSE);
  EXPECT_EQ(r.HoldMode, -1) << "all 32 fields are filled all the same";
  EXPECT_EQ(r.Wavelength, 633);

  std::string extra = kFullDump;
  extra.replace(extra.find("+++"), 3, "9,+++");
  EXPECT_EQ(Parse(extra, r), LRD_FALSE);
  EXPECT_EQ(r.HoldMode, 0);

  EXPECT_EQ(Parse("+++\r\n", r), LRD_TRUE);
  InstrumentState2 zero{};
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);

  EXPECT_EQ(Parse("1,TOP", r), LRD_FALSE);
  EXPECT_EQ(r.MeterType, 1);
  EXPECT_EQ(Parse("", r), LRD_FALSE);
}

TEST(SettingsDump, ACarriageReturnEndsTheValue) {
  InstrumentState2 r;
  EXPECT_EQ(Parse("5\r\n7\rjunk,+++", r), LRD_TRUE);
  EXPECT_EQ(r.ProbeType, 1);  // 5 is a probe the host knows
  EXPECT_EQ(r.MeterType, 0);  // "7" is no meter word
  EXPECT_EQ(Parse("1,TOP,5\r\n", r), LRD_FALSE);
  EXPECT_EQ(r.LastFault, 5);
  EXPECT_EQ(Parse("1,TOP,5\r", r), LRD_FALSE) << "a CR as the last character ends the text";
  EXPECT_EQ(r.LastFault, 5);
}

class StateQuery : public FreshLibrary {
 protected:
  void SetUp() override {
    FreshLibrary::SetUp();
    meter = OpenMeter();
  }
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (auto& e : bench.Wire(meter)) {
      if (e.kind == WireKind::kBulkOut) {
        steps.push_back(e.data.size() == 1 ? (e.data[0] == 0x03 ? "dsp" : e.data[0] == 0x02 ? "dst" : "?")
                                           : std::string(e.data.begin(), e.data.end() - 2));
      } else if (e.kind == WireKind::kAbort) {
        steps.push_back("abort");
      }
    }
    return steps;
  }
  lrdsim::DeviceId meter = -1;
};

TEST_F(StateQuery, TheMetersDumpFillsTheRecordInsideAStreamBracket) {
  lrdsim::MeterSettings s;
  s.wavelength = 633;
  s.maxWavelength = 950;
  s.statisticsMode = "MEAN";
  s.averageModeEnabled = 1;
  bench.SetSettings(meter, s);
  InstrumentState2 r2;
  std::memset(&r2, 0x55, sizeof r2);
  EXPECT_EQ(lrdLibGetInstrumentState2(0, &r2), LRD_TRUE);
  EXPECT_EQ(r2.Wavelength, 633);
  EXPECT_EQ(r2.MaxWavelength, 950);
  EXPECT_EQ(r2.StatisticsMode, 4);
  EXPECT_EQ(r2.AverageModeEnabled, -1);
  EXPECT_EQ(r2.ProbeType, 1);
  EXPECT_EQ(r2.PowerState, -1);
  EXPECT_EQ(r2.Reserved66, 0);
  EXPECT_DOUBLE_EQ(Value(r2.MinRange), 0.0002);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"dsp", "abort", "dmp", "dst"}));

  bench.PullProbe(meter);
  bench.RaiseFault(meter, 3);
  InstrumentState r1;
  EXPECT_EQ(lrdLibGetInstrumentState(0, &r1), LRD_TRUE);
  EXPECT_EQ(r1.ProbeType, 0);
  EXPECT_EQ(r1.LastFault, 3);
  EXPECT_FLOAT_EQ(Value(r1.MinRange), 0.0002f);
}

TEST_F(StateQuery, NoReplyGivesAZeroRecordAfterTenAttemptsAndStillRestarts) {
  bench.SetSilent(meter, true);
  InstrumentState2 r2;
  std::memset(&r2, 0x55, sizeof r2);
  uint64_t before = lrd::clock::NowMs();
  EXPECT_EQ(lrdLibGetInstrumentState2(0, &r2), LRD_FALSE);
  EXPECT_GE(lrd::clock::NowMs() - before, 10u * (50 + 20 * 1210));
  InstrumentState2 zero{};
  EXPECT_EQ(std::memcmp(&r2, &zero, sizeof r2), 0);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"dsp", "abort", "dmp", "abort", "dst"})) << "one more drain";

  bench.ClearWire();
  InstrumentState r1;
  EXPECT_EQ(lrdLibGetInstrumentState(0, &r1), LRD_FALSE);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"dsp", "abort", "dmp", "dst"})) << "no extra drain";
}

TEST_F(StateQuery, ASlotThatIsNotOpenGivesAZeroRecord) {
  InstrumentState2 r2;
  std::memset(&r2, 0x55, sizeof r2);
  EXPECT_EQ(lrdLibGetInstrumentState2(7, &r2), LRD_FALSE);
  EXPECT_EQ(r2.HoldMode, 0);
  EXPECT_EQ(Value(r2.Range), 0.0);
  EXPECT_EQ(lrdLibGetInstrumentState2(0, nullptr), LRD_FALSE);
  EXPECT_EQ(lrdLibGetInstrumentState(0, nullptr), LRD_FALSE);
  EXPECT_TRUE(bench.Wire().empty());
}

TEST_F(StateQuery, AMeterThatIsOffDoesNotAnswerTheDump) {
  bench.SetMeterPower(meter, false);
  InstrumentState2 r2;
  EXPECT_EQ(lrdLibGetInstrumentState2(0, &r2), LRD_FALSE);
}

// Found by the settings-dump fuzz target (its input is in the corpus): a real token with a second sign ("+-1") was read as a number,
// since the digits' own conversion takes a minus after the one sign already read.
TEST(SettingsDump, ARealTokenHasOneSignAtMost) {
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
    EXPECT_EQ(static_cast<double>(r1.Range), c.expected);
    // Copied out first: the record is packed, and its doubles may be misaligned.
    EXPECT_EQ(static_cast<double>(r2.Range), c.expected);
    EXPECT_EQ(static_cast<double>(r2.MinRange), 0.0002) << "the fields around it are untouched";
  }

  // The input as the fuzzer left it: field 11 is "+-1", and the dump has no end token.
  InstrumentState2 r2;
  EXPECT_EQ(Parse(std::string(",\n,,,,\n,,\n\n+-1"), r2), LRD_FALSE);
  EXPECT_EQ(static_cast<double>(r2.AreaCorrectionDiameter), 0.0);
}

}  // namespace
