// The meter's setting commands, at its processor and once through the bench.
#include "sim/src/processor.h"

#include <gtest/gtest.h>

#include <string>

#include "library/platform/clock.h"
#include "library/transport/transport.h"
#include "lrdsim/bench.h"

namespace {

namespace tr = lrd::transport;
using lrdsim::MeterSettings;
using lrdsim::detail::Processor;

std::string Answer(Processor& p, const std::string& line) {
  auto reply = p.Handle(line);
  return reply ? reply->line : "(nothing)";
}

// The rows run in order on one processor; after each, its settings must equal the ones
// before with only the row's change, so a command that writes the wrong field shows.
TEST(ProcessorSettings, AnAcceptedValueIsTakenAndAnsweredAsHeld) {
  struct Row {
    const char* command;
    const char* reply;
    void (*change)(MeterSettings&);
  } rows[] = {
      {"WOO633", "633,nm", [](MeterSettings& s) { s.wavelength = 633; }},
      {"RNG0.37", "0.37,W", [](MeterSettings& s) { s.range = 0.37; }},
      {"RNG3e1", "30,W", [](MeterSettings& s) { s.range = 30; }},
      {"DCD2.5e1", "25", [](MeterSettings& s) { s.areaCorrectionDiameter = 25; }},
      {"DCD.75", "0.75", [](MeterSettings& s) { s.areaCorrectionDiameter = 0.75; }},
      {"ACF+0.5", "0.5", [](MeterSettings& s) { s.attenuationCorrectionFactor = 0.5; }},
      {"ACF12.125", "12.125", [](MeterSettings& s) { s.attenuationCorrectionFactor = 12.125; }},
      {"SMP64", "64", [](MeterSettings& s) { s.averageWindowSizePulses = 64; }},
      {"SMS30", "30", [](MeterSettings& s) { s.averageWindowSizeSeconds = 30; }},
      {"SBP5000", "5000", [](MeterSettings& s) { s.batchSizePulses = 5000; }},
      {"SBS600", "600", [](MeterSettings& s) { s.batchSizeSeconds = 600; }},
      {"TRG12", "12", [](MeterSettings& s) { s.triggerLevel = 12; }},
      {"DCM1", "1", [](MeterSettings& s) { s.areaCorrectionEnabled = 1; }},
      {"ACM1", "1", [](MeterSettings& s) { s.attenuationCorrectionModeEnabled = 1; }},
      {"AUT0", "0", [](MeterSettings& s) { s.autoRangingEnabled = 0; }},
      {"SMM1", "1", [](MeterSettings& s) { s.averageModeEnabled = 1; }},
      {"BKL0", "0", [](MeterSettings& s) { s.backlight = 0; }},
      {"HTZ1", "1", [](MeterSettings& s) { s.hertzMode = 1; }},
      {"HLD1", "1", [](MeterSettings& s) { s.holdMode = 1; }},
      {"SAO1", "1", [](MeterSettings& s) { s.speedupAnalogOutput = 1; }},
      {"SLD1", "1", [](MeterSettings& s) { s.speedupDigitalDisplay = 1; }},
      {"SHD1", "1", [](MeterSettings& s) { s.speedupHostData = 1; }},
      {"SLM1", "1", [](MeterSettings& s) { s.speedupMeter = 1; }},
      {"DCM0", "0", [](MeterSettings& s) { s.areaCorrectionEnabled = 0; }},
      {"AUT1", "1", [](MeterSettings& s) { s.autoRangingEnabled = 1; }},
      {"BKL1", "1", [](MeterSettings& s) { s.backlight = 1; }},
      {"SLM0", "0", [](MeterSettings& s) { s.speedupMeter = 0; }},
      {"AFS1", "1", [](MeterSettings& s) { s.analogOutFullscaleVoltage = "1"; }},
      {"AFS5", "5", [](MeterSettings& s) { s.analogOutFullscaleVoltage = "5"; }},
      {"AFS2", "2", [](MeterSettings& s) { s.analogOutFullscaleVoltage = "2"; }},
      {"SRMM", "M", [](MeterSettings& s) { s.batchRestartMode = "M"; }},
      {"SRMA", "A", [](MeterSettings& s) { s.batchRestartMode = "A"; }},
      {"JWMJ", "J", [](MeterSettings& s) { s.measurementMode = "J"; }},
      {"JWMW", "W", [](MeterSettings& s) { s.measurementMode = "W"; }},
      {"STAMAX", "MAX", [](MeterSettings& s) { s.statisticsMode = "MAX"; }},
      {"STAMIN", "MIN", [](MeterSettings& s) { s.statisticsMode = "MIN"; }},
      {"STAMEAN", "MEAN", [](MeterSettings& s) { s.statisticsMode = "MEAN"; }},
      {"STASTDV", "STDV", [](MeterSettings& s) { s.statisticsMode = "STDV"; }},
      {"STAOFF", "OFF", [](MeterSettings& s) { s.statisticsMode = "OFF"; }},
      {"RSB", "OK", [](MeterSettings&) {}},
  };
  Processor p;
  Processor expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    row.change(expected.settings);
    EXPECT_EQ(Answer(p, row.command), row.reply);
    EXPECT_EQ(p.Dump(), expected.Dump());
  }
  EXPECT_EQ(p.settings.range, 30.0);
  EXPECT_EQ(p.settings.attenuationCorrectionFactor, 12.125);
}

// Each limit is taken, the next value past it refused.
TEST(ProcessorSettings, TheLimitsAreTheLastValuesTaken) {
  struct Row {
    const char* mnemonic;
    const char* below;
    const char* low;
    const char* high;
    const char* above;
  } rows[] = {
      {"WOO", "189", "190", "11000", "11001"},
      {"RNG", "0.00019", "0.0002", "30", "30.0001"},
      {"DCD", "0.0099", "0.01", "999.99", "999.991"},
      {"ACF", "0.0099", "0.01", "999.99", "999.991"},
      {"SMP", "1", "2", "256", "257"},
      {"SMS", "0", "1", "60", "61"},
      {"SBP", "1", "2", "99999", "100000"},
      {"SBS", "1", "2", "99999", "100000"},
      {"TRG", "1", "2", "20", "21"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mnemonic);
    const std::string m = row.mnemonic;
    Processor p;
    const std::string before = p.Dump();
    EXPECT_EQ(Answer(p, m + row.below), "ERR");
    EXPECT_EQ(Answer(p, m + row.above), "ERR");
    EXPECT_EQ(p.Dump(), before);
    for (const char* edge : {row.low, row.high}) {
      const std::string previous = p.Dump();
      const std::string reply = Answer(p, m + edge);
      EXPECT_EQ(reply.substr(0, reply.find(',')), edge);
      EXPECT_NE(p.Dump(), previous) << edge;
    }
  }
}

TEST(ProcessorSettings, WavelengthAndRangeLimitsAreTheProbesOwn) {
  Processor p;
  p.settings.minWavelength = 400;
  p.settings.maxWavelength = 700;
  p.settings.minRange = 0.001;
  p.settings.maxRange = 3;
  struct Row {
    const char* command;
    const char* reply;
  } rows[] = {
      {"WOO399", "ERR"},    {"WOO1064", "ERR"},   {"WOO701", "ERR"},  {"WOO400", "400,nm"},
      {"WOO700", "700,nm"}, {"RNG0.0009", "ERR"}, {"RNG10", "ERR"},   {"RNG0.001", "0.001,W"},
      {"RNG3", "3,W"},
  };
  for (const Row& row : rows) EXPECT_EQ(Answer(p, row.command), row.reply) << row.command;
  EXPECT_EQ(p.settings.wavelength, 700);
  EXPECT_EQ(p.settings.range, 3.0);
}

TEST(ProcessorSettings, RefusedTextAnswersErrAndChangesNothing) {
  const char* refused[] = {
      // not a plain integer
      "WOO", "WOO12x", "WOO+633", "WOO 633", "WOO633 ", "WOO633.0", "WOO-", "WOO-633", "SMP1e1",
      "SBP99999999999999999999", "TRG0x5",
      // not a real, or not all of one
      "DCD", "DCD1,5", "DCD1.5x", "DCD1e", "DCD+-1", "DCD++1", "DCD-1", "DCDnan", "DCDinf", "ACF1e999",
      "RNG 2", "RNG2,W",
      // not one of the words
      "DCM2", "DCM", "DCM10", "AUT-1", "AFS3", "AFS", "AFS22", "SRMX", "JWMw", "STAFOO", "STAMEANX", "STA",
      "STAmax", "FLD1", "RSBX",
      // the meter's capitals only
      "woo633", "dcm1", "StaMAX",
  };
  Processor p;
  p.settings.lastFault = 3;
  const std::string before = p.Dump();
  for (const char* line : refused) {
    EXPECT_EQ(Answer(p, line), "ERR") << line;
    EXPECT_EQ(p.Dump(), before) << line;
  }
}

TEST(ProcessorSettings, FldDismissesTheFault) {
  Processor p;
  p.settings.lastFault = 7;
  EXPECT_EQ(Answer(p, "RSB"), "OK");
  EXPECT_EQ(p.settings.lastFault, 7) << "restarting the batch leaves the fault";
  EXPECT_EQ(Answer(p, "FLD"), "OK");
  EXPECT_EQ(p.settings.lastFault, 0);
}

TEST(ProcessorSettings, ASwitchedOffProcessorAnswersNothingAndKeepsItsSettings) {
  Processor p;
  p.powered = false;
  const std::string before = p.Dump();
  for (const char* line : {"WOO633", "DCM1", "STAMAX", "FLD", "WOO12x"}) {
    EXPECT_FALSE(p.Handle(line)) << line;
  }
  EXPECT_EQ(p.Dump(), before);
}

TEST(ProcessorSettings, ABenchMeterAnswersAWavelengthOnBulkIn) {
  lrdsim::Bench bench;
  auto id = bench.PlugMeter();
  auto device = tr::CreateDevice(tr::kDriverInterfaceClass, false);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->Open(0));

  uint8_t line[] = {'W', 'O', 'O', '6', '3', '3', '\r', '\n'};
  int32_t length = sizeof line;
  ASSERT_TRUE(device->BulkOutEndPt()->XferData(line, length, 50));
  const uint64_t sent = lrd::clock::NowMs();
  uint8_t buffer[64] = {};
  int32_t got = sizeof buffer;
  ASSERT_TRUE(device->BulkInEndPt()->XferData(buffer, got, 1200));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "633,nm\r\n");
  EXPECT_LT(lrd::clock::NowMs() - sent, 1200u);
  EXPECT_EQ(bench.Settings(id).wavelength, 633);
}

}  // namespace
