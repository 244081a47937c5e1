// The 25 setting commands: one table of rows, each with a refusal and an accepted case,
// then the edge cases that single rows have.
#include <cmath>
#include <functional>

#include "fakes.h"
#include "server/core/device.h"

namespace lrd::server {
namespace {

using testing::FakeLibrary;
using testing::RecordingSink;

// The device starts with a sink, handle 0 and its power off, so a test that wants commands to go
// out calls SwitchOn first. The fake is declared before the device and therefore destroyed after
// it, which keeps the library table in place for the device's whole life.
class Commands : public ::testing::Test {
 protected:
  Commands() : device(Make<cLRDDevice>()), sink(Make<RecordingSink>()) {
    device->put_DeviceEvents(sink);
    device->put_DeviceHandle(0);
  }
  // A meter that is on, with bounds for the commands that read them.
  void SwitchOn() {
    // The refresh asks PWR and, on the answer 1, fetches the state that carries the wavelength and
    // range limits the commands check against.
    fake.replies["PWR"] = "1";
    fake.state.PowerState = kTrue;
    fake.state.MinWavelength = 100;
    fake.state.MaxWavelength = 2000;
    fake.state.MaxRange = 30;
    fake.state.AnalogOutFullscaleVoltage = 2;
    device->RefreshInstrumentState();
    // The refresh itself reports PowerOn and sends PWR; both records are emptied so that a test
    // compares only its own traffic.
    sink->log.clear();
    fake.commands.clear();
  }
  FakeLibrary fake;
  Ref<cLRDDevice> device;
  Ref<RecordingSink> sink;
};

// One row drives one command through both of its paths. Values travel as double and are cast to
// the command's own type inside call, so a single table serves truth values, 16-bit and 32-bit
// numbers and doubles. The message is the text without the "error: " that the sink puts in front,
// and command is the exact text that must go out for the accepted value.
struct Row {
  const char* name;
  std::function<void(cLRDDevice&, double)> call;
  double refused;
  const char* message;
  double accepted;
  const char* command;
  const char* reply;
  std::function<double(cLRDDevice&)> member;
  // What the member must read after the reply, which need not look like the text sent: the first
  // row takes 3, sends AFS5, and the reply 5 is read back as 3.
  double stored;
};

// The lambda captures nothing and casts without a check, so each value in a row must fit the type
// named here.
#define CALL(method, type) [](cLRDDevice& d, double v) { d.method(static_cast<type>(v)); }
#define GET(property) [](cLRDDevice& d) { return static_cast<double>(d.get_##property()); }

// Truth values are 0 and -1, which is why 1 is a refused value in those rows, while the replies 1,
// -1 and True are all stored as -1. The Range and Wavelength rows depend on the limits set in
// SwitchOn (30, and 100 to 2000): change them there and the refused values and messages here must
// follow.
const Row kRows[] = {
    {"AnalogOutFullscaleVoltage", CALL(AnalogOutFullscaleVoltageCommand, int16_t), 4,
     "AnalogOutFullscaleVoltage command must be 1, 2, or 3", 3, "AFS5", "5", GET(AnalogOutFullscaleVoltage), 3},
    {"AreaCorrectionDiameter", CALL(AreaCorrectionDiameterCommand, double), 1000,
     "AreaCorrectionDiameter command must be between .01 and 999.99", 0.5, "DCD0.5", "0.5",
     GET(AreaCorrectionDiameter), 0.5},
    {"AreaCorrectionEnabled", CALL(AreaCorrectionEnabledCommand, Bool), 1,
     "AreaCorrectionEnabled command must be 0 or -1", -1, "DCM1", "1", GET(AreaCorrectionEnabled), -1},
    {"AttenuationCorrectionFactor", CALL(AttenuationCorrectionFactorCommand, double), 0.001,
     "AttenuationCorrectionFactor command must be between 0.01 and 999.99", 999.99, "ACF999.99", "999.99",
     GET(AttenuationCorrectionFactor), 999.99},
    {"AttenuationCorrectionModeEnabled", CALL(AttenuationCorrectionModeEnabledCommand, Bool), 2,
     "AttenuationCorrectionModeEnabled command must be 0 or -1", -1, "ACM1", "1",
     GET(AttenuationCorrectionModeEnabled), -1},
    {"AutoRangingEnabled", CALL(AutoRangingEnabledCommand, Bool), 1, "AutoRangingEnabled command must be 0 or -1", 0,
     "AUT0", "0", GET(AutoRangingEnabled), 0},
    {"AverageModeEnabled", CALL(AverageModeEnabledCommand, Bool), 5, "AverageModeEnabled command must be 0 or -1", -1,
     "SMM1", "True", GET(AverageModeEnabled), -1},
    {"AverageWindowSizePulses", CALL(AverageWindowSizePulsesCommand, int16_t), 1001,
     "AverageWindowSizePulses command must be between 2 and 1000", 2, "SMP2", "2", GET(AverageWindowSizePulses), 2},
    {"AverageWindowSizeSeconds", CALL(AverageWindowSizeSecondsCommand, int16_t), 0,
     "AverageWindowSizeSeconds command must be between 1 and 60", 60, "SMS60", "60", GET(AverageWindowSizeSeconds),
     60},
    {"Backlight", CALL(BacklightCommand, Bool), 1, "Backlight command must be 0 or -1", -1, "BKL1", "1",
     GET(Backlight), -1},
    {"BatchRestartMode", CALL(BatchRestartModeCommand, int16_t), 3, "BatchRestartMode command must be 1 or 2", 1,
     "SRMM", "M", GET(BatchRestartMode), 1},
    {"BatchSizePulses", CALL(BatchSizePulsesCommand, int32_t), 100000,
     "BatchSizePulses command must be between 2 and 99999", 99999, "SBP99999", "99999", GET(BatchSizePulses), 99999},
    {"BatchSizeSeconds", CALL(BatchSizeSecondsCommand, int32_t), 1,
     "BatchSizeSeconds command must be between 2 and 99999", 2, "SBS2", "2", GET(BatchSizeSeconds), 2},
    {"HertzMode", CALL(HertzModeCommand, Bool), 1, "HertzMode command must be 0 or -1", -1, "HTZ1", "1",
     GET(HertzMode), -1},
    {"HoldMode", CALL(HoldModeCommand, Bool), 1, "HoldMode command must be 0 or -1", -1, "HLD1", "-1", GET(HoldMode),
     -1},
    {"MeasurementMode", CALL(MeasurementModeCommand, int16_t), 0, "MeasurementMode command must be 1 or 2", 1,
     "JWMJ", "J", GET(MeasurementMode), 1},
    {"PowerState", CALL(PowerStateCommand, Bool), 1, "PowerState command must be 0 or -1", 0, "PWR0", "0",
     GET(PowerState), 0},
    {"Range", CALL(RangeCommand, double), 30.5, "Range command must be less than 30", 2, "RNG2", "2,W", GET(Range),
     2},
    {"SpeedupAnalogOutput", CALL(SpeedupAnalogOutputCommand, Bool), 1, "SpeedupAnalogOutput command must be 0 or -1",
     -1, "SAO1", "1", GET(SpeedupAnalogOutput), -1},
    {"SpeedupDigitalDisplay", CALL(SpeedupDigitalDisplayCommand, Bool), 1,
     "SpeedupDigitalDisplay command must be 0 or -1", -1, "SLD1", "1", GET(SpeedupDigitalDisplay), -1},
    {"SpeedupHostData", CALL(SpeedupHostDataCommand, Bool), 1, "SpeedupHostData command must be 0 or -1", -1, "SHD1",
     "1", GET(SpeedupHostData), -1},
    {"SpeedupMeter", CALL(SpeedupMeterCommand, Bool), 1, "SpeedupMeter command must be 0 or -1", -1, "SLM1", "1",
     GET(SpeedupMeter), -1},
    {"StatisticsMode", CALL(StatisticsModeCommand, int16_t), 6, "StatisticsMode command must be between 1 and 5", 4,
     "STAMEAN", "MEAN", GET(StatisticsMode), 4},
    {"TriggerLevel", CALL(TriggerLevelCommand, int16_t), 21, "TriggerLevel command must be between 2 and 20", 20,
     "TRG20", "20", GET(TriggerLevel), 20},
    {"Wavelength", CALL(WavelengthCommand, int32_t), 2001, "Wavelength command must be between 100 and 2000", 1064,
     "WOO1064", "1064,nm", GET(Wavelength), 1064},
};

TEST_F(Commands, EveryRowRefusesItsBadValueAndSendsItsCommand) {
  // A row added or lost stops the build until this count is changed with it.
  static_assert(sizeof kRows / sizeof kRows[0] == 25);
  SwitchOn();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    sink->log.clear();
    fake.commands.clear();
    // The refused value goes first, while the command has no reply of its own yet; the empty
    // command list shows that the check ends the call before anything reaches the library.
    row.call(*device, row.refused);
    EXPECT_EQ(sink->log, (std::vector<std::string>{std::string("error: ") + row.message}));
    EXPECT_TRUE(fake.commands.empty()) << "nothing sent for a refused value";

    sink->log.clear();
    // Without an entry the fake would answer OK, which the numeric rows cannot convert.
    fake.replies[row.command] = row.reply;
    row.call(*device, row.accepted);
    EXPECT_EQ(fake.commands, (std::vector<std::string>{row.command}));
    EXPECT_EQ(row.member(*device), row.stored);
    // The PowerState row ends with the meter off, and the power guard would then stop all rows
    // after it. PWR1 has no entry and gets the default OK, which is enough for the device to count
    // as on again.
    if (device->get_PowerState() == kFalse) device->PowerStateCommand(kTrue);  // the power row
  }
}

// SwitchOn is not called here, so the guard would refuse a command that passed its check. A bad
// value must still be answered with its own message, not with the one about power.
TEST_F(Commands, ValidationComesBeforeThePowerGuard) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    sink->log.clear();
    row.call(*device, row.refused);
    // No state has been fetched, so the limits are still 0 and appear as such in the text: 2001 is
    // refused against 0 and 0, and a range of 30.5 against 0.
    if (std::string(row.name) == "Wavelength") {
      EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Wavelength command must be between 0 and 0"}));
    } else if (std::string(row.name) == "Range") {
      EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Range command must be less than 0"}));
    } else {
      EXPECT_EQ(sink->log, (std::vector<std::string>{std::string("error: ") + row.message}));
    }
    sink->log.clear();
    // Neither row can show the guard. Switching off a meter that is already off reports nothing,
    // and a wavelength of 1064 lies outside 0 to 0, so its check refuses it first.
    if (std::string(row.name) == "PowerState" || std::string(row.name) == "Wavelength") continue;
    // The row's range of 2 is above the limit of 0 as well. The limit itself passes the check, so
    // 0 gets as far as the guard.
    row.call(*device, std::string(row.name) == "Range" ? 0 : row.accepted);
    EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Power is not on"}));
  }
  EXPECT_TRUE(fake.commands.empty());
}

TEST_F(Commands, RepliesAreReadByTheRowsRule) {
  SwitchOn();
  // The stored value follows the reply, not the argument. Letters count in capitals: w stores 0
  // where W stores 2. A level of 4.5 is rounded to the even neighbour 4, and Range takes the
  // number before the first comma, whatever follows it. Range has no lower limit at 0, so -1 is
  // sent and stored.
  struct Case {
    std::function<void()> call;
    const char* reply;
    std::function<double()> member;
    double expected;
  } cases[] = {
      {[&] { device->AnalogOutFullscaleVoltageCommand(3); }, "3", [&] { return double(device->get_AnalogOutFullscaleVoltage()); }, 2},
      {[&] { device->AnalogOutFullscaleVoltageCommand(1); }, "1", [&] { return double(device->get_AnalogOutFullscaleVoltage()); }, 1},
      {[&] { device->MeasurementModeCommand(2); }, "w", [&] { return double(device->get_MeasurementMode()); }, 0},
      {[&] { device->MeasurementModeCommand(2); }, "W", [&] { return double(device->get_MeasurementMode()); }, 2},
      {[&] { device->BatchRestartModeCommand(2); }, "a", [&] { return double(device->get_BatchRestartMode()); }, 0},
      {[&] { device->StatisticsModeCommand(5); }, "STDV", [&] { return double(device->get_StatisticsMode()); }, 5},
      {[&] { device->TriggerLevelCommand(5); }, "4.5", [&] { return double(device->get_TriggerLevel()); }, 4},
      {[&] { device->BacklightCommand(0); }, "False", [&] { return double(device->get_Backlight()); }, 0},
      {[&] { device->RangeCommand(0.002); }, "0.002,W,auto", [&] { return device->get_Range(); }, 0.002},
      {[&] { device->RangeCommand(-1); }, "-1,W", [&] { return device->get_Range(); }, -1},
  };
  for (const Case& c : cases) {
    // The default answer serves whichever command the case sends, so a case need not name the
    // command's text. It stays in force until the next case replaces it.
    fake.otherwise = std::string(c.reply);
    c.call();
    EXPECT_EQ(c.member(), c.expected) << "reply " << c.reply;
  }
}

TEST_F(Commands, ArgumentTexts) {
  SwitchOn();
  // The answer 1 converts for the plain numeric commands; the range reply has a unit after a comma
  // and so gets its own entry.
  fake.otherwise = std::string("1");
  fake.replies["RNG30"] = "30,W";
  device->AreaCorrectionDiameterCommand(0.5);
  device->AttenuationCorrectionFactorCommand(999.99);
  device->AreaCorrectionDiameterCommand(2);
  device->AttenuationCorrectionFactorCommand(0.01);
  device->BatchSizeSecondsCommand(99999);
  device->RangeCommand(30);
  // Numbers go out in their shortest form, so 2 becomes DCD2 and not DCD2.0. The values 999.99,
  // 0.01, 99999 and 30 are limits, and each of them must still be accepted.
  EXPECT_EQ(fake.commands,
            (std::vector<std::string>{"DCD0.5", "ACF999.99", "DCD2", "ACF0.01", "SBS99999", "RNG30"}));
  sink->log.clear();
  // Comparisons of NaN with a limit are false, so a check that refuses what is below or above the
  // range would let it through. The check has to ask whether the value is inside.
  device->AreaCorrectionDiameterCommand(std::nan(""));
  EXPECT_EQ(sink->log.size(), 1u) << "a value that is no number is refused";
}

TEST_F(Commands, TheMetersRefusalLeavesTheMember) {
  SwitchOn();
  fake.replies["SMP500"] = "ERR";
  device->AverageWindowSizePulsesCommand(500);
  EXPECT_EQ(sink->log, (std::vector<std::string>{
                           "error: An unknown error occurred while attempting to execute the command 'SMP500'"}));
  EXPECT_EQ(device->get_AverageWindowSizePulses(), 0);
  // This is silence, not a refusal: the member keeps its 0 as before, but the log stays at the one
  // line that SMP500 left.
  fake.replies["TRG9"] = std::nullopt;
  device->TriggerLevelCommand(9);
  EXPECT_EQ(device->get_TriggerLevel(), 0);
  EXPECT_EQ(sink->log.size(), 1u);
}

// The sink is not told of these failures; they leave the command as exceptions. The reply is
// converted before the member is written, so the old value stays.
TEST_F(Commands, AReplyThatDoesNotConvertEndsTheCallWithARuntimeFailure) {
  SwitchOn();
  fake.replies["WOO1064"] = "1064";  // no comma
  EXPECT_THROW(device->WavelengthCommand(1064), RuntimeError);
  EXPECT_EQ(device->get_Wavelength(), 0);
  fake.replies["TRG5"] = "high";
  EXPECT_THROW(device->TriggerLevelCommand(5), RuntimeError);
  // The window size is a 16-bit number with a maximum of 32767. The reply 70000 must fail as an
  // overflow and not wrap round to 4464.
  fake.replies["SMP5"] = "70000";
  EXPECT_THROW(device->AverageWindowSizePulsesCommand(5), RuntimeError);
  EXPECT_EQ(device->get_AverageWindowSizePulses(), 0);
  EXPECT_EQ(fake.commands, (std::vector<std::string>{"WOO1064", "TRG5", "SMP5"})) << "the commands went out";
}

TEST_F(Commands, PowerStateCommand) {
  device->PowerStateCommand(kFalse);
  EXPECT_TRUE(fake.commands.empty()) << "already off: nothing sent, nothing reported";
  EXPECT_TRUE(sink->log.empty());

  std::vector<Bool> seen;
  // The hook runs inside the report, so it reads PowerState just as a client would during
  // NotifyData. A refresh works the other way round and reports PowerOn while the member still
  // says off.
  sink->onNotify = [&](const std::string&) { seen.push_back(device->get_PowerState()); };
  device->PowerStateCommand(kTrue);
  EXPECT_EQ(fake.commands, (std::vector<std::string>{"PWR1"}));
  EXPECT_EQ(sink->log, (std::vector<std::string>{"data: PowerOn"}));
  EXPECT_EQ(seen, (std::vector<Bool>{kTrue})) << "the power command changes PowerState before it reports";
  // The meter is already on, so the call ends without sending: the count of commands stays at 1.
  device->PowerStateCommand(kTrue);
  EXPECT_EQ(fake.commands.size(), 1u);

  // With no reply the device cannot know that the meter went off, so it goes on counting it as on.
  fake.replies["PWR0"] = std::nullopt;
  device->PowerStateCommand(kFalse);
  EXPECT_EQ(device->get_PowerState(), kTrue) << "no reply, no change";
}

}  // namespace
}  // namespace lrd::server
