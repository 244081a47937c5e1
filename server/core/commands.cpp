// The setting commands: one table of the 25 methods driving one pattern
// (validate, power guard, send, store the meter's reply in the mirror).
#include <cmath>
#include <initializer_list>
#include <string>

#include "conversions.h"
#include "device.h"

namespace lrd::server {

enum class ArgType { kI2, kI4, kR8, kBool };
enum class Check { kValues, kRange, kWavelengthBounds, kAtMostMaxRange };
enum class Reading { kWhole, kBeforeComma, kWords, kNumberCodes };

struct ValueWord {
  double value;
  const char* word;
};
struct ReplyCode {
  const char* reply;
  int16_t code;
};

struct cLRDDevice::CommandRow {
  ArgType arg;
  Check check;
  std::initializer_list<double> values;  // kValues
  double low, high;                      // kRange, both ends allowed
  const char* message;                   // when refused (the bounds-checked rows build theirs)
  const char* prefix;                    // command = prefix + argument text
  std::initializer_list<ValueWord> words;  // or one fixed command word per value
  Reading reading;
  std::initializer_list<ReplyCode> codes;  // kWords: reply word to code; kNumberCodes: number to code
  Member member;
};

namespace {
constexpr std::initializer_list<double> kTrueFalse = {-1, 0};
}  // namespace

#define LRD_FLAG(name, on, off)                                                                          \
  {ArgType::kBool, Check::kValues, kTrueFalse, 0, 0, #name " command must be 0 or -1", nullptr,         \
   {{-1, on}, {0, off}}, Reading::kWhole, {}, &cLRDDevice::name}

const cLRDDevice::CommandRow& cLRDDevice::Row(int index) {
  static const CommandRow rows[] = {
      {ArgType::kI2, Check::kValues, {1, 2, 3}, 0, 0, "AnalogOutFullscaleVoltage command must be 1, 2, or 3", nullptr,
       {{1, "AFS1"}, {2, "AFS2"}, {3, "AFS5"}}, Reading::kNumberCodes, {{"1", 1}, {"2", 2}, {"5", 3}},
       &cLRDDevice::AnalogOutFullscaleVoltage},
      {ArgType::kR8, Check::kRange, {}, 0.01, 999.99, "AreaCorrectionDiameter command must be between .01 and 999.99",
       "DCD", {}, Reading::kWhole, {}, &cLRDDevice::AreaCorrectionDiameter},
      LRD_FLAG(AreaCorrectionEnabled, "DCM1", "DCM0"),
      {ArgType::kR8, Check::kRange, {}, 0.01, 999.99,
       "AttenuationCorrectionFactor command must be between 0.01 and 999.99", "ACF", {}, Reading::kWhole, {},
       &cLRDDevice::AttenuationCorrectionFactor},
      LRD_FLAG(AttenuationCorrectionModeEnabled, "ACM1", "ACM0"),
      LRD_FLAG(AutoRangingEnabled, "AUT1", "AUT0"),
      LRD_FLAG(AverageModeEnabled, "SMM1", "SMM0"),
      {ArgType::kI2, Check::kRange, {}, 2, 1000, "AverageWindowSizePulses command must be between 2 and 1000", "SMP",
       {}, Reading::kWhole, {}, &cLRDDevice::AverageWindowSizePulses},
      {ArgType::kI2, Check::kRange, {}, 1, 60, "AverageWindowSizeSeconds command must be between 1 and 60", "SMS",
       {}, Reading::kWhole, {}, &cLRDDevice::AverageWindowSizeSeconds},
      LRD_FLAG(Backlight, "BKL1", "BKL0"),
      {ArgType::kI2, Check::kValues, {1, 2}, 0, 0, "BatchRestartMode command must be 1 or 2", nullptr,
       {{1, "SRMM"}, {2, "SRMA"}}, Reading::kWords, {{"M", 1}, {"A", 2}}, &cLRDDevice::BatchRestartMode},
      {ArgType::kI4, Check::kRange, {}, 2, 99999, "BatchSizePulses command must be between 2 and 99999", "SBP", {},
       Reading::kWhole, {}, &cLRDDevice::BatchSizePulses},
      {ArgType::kI4, Check::kRange, {}, 2, 99999, "BatchSizeSeconds command must be between 2 and 99999", "SBS", {},
       Reading::kWhole, {}, &cLRDDevice::BatchSizeSeconds},
      LRD_FLAG(HertzMode, "HTZ1", "HTZ0"),
      LRD_FLAG(HoldMode, "HLD1", "HLD0"),
      {ArgType::kI2, Check::kValues, {1, 2}, 0, 0, "MeasurementMode command must be 1 or 2", nullptr,
       {{1, "JWMJ"}, {2, "JWMW"}}, Reading::kWords, {{"J", 1}, {"W", 2}}, &cLRDDevice::MeasurementMode},
      LRD_FLAG(PowerState, "PWR1", "PWR0"),  // its own procedure; the row gives its words
      {ArgType::kR8, Check::kAtMostMaxRange, {}, 0, 0, nullptr, "RNG", {}, Reading::kBeforeComma, {},
       &cLRDDevice::Range},
      LRD_FLAG(SpeedupAnalogOutput, "SAO1", "SAO0"),
      LRD_FLAG(SpeedupDigitalDisplay, "SLD1", "SLD0"),
      LRD_FLAG(SpeedupHostData, "SHD1", "SHD0"),
      LRD_FLAG(SpeedupMeter, "SLM1", "SLM0"),
      {ArgType::kI2, Check::kValues, {1, 2, 3, 4, 5}, 0, 0, "StatisticsMode command must be between 1 and 5", nullptr,
       {{1, "STAOFF"}, {2, "STAMAX"}, {3, "STAMIN"}, {4, "STAMEAN"}, {5, "STASTDV"}}, Reading::kWords,
       {{"OFF", 1}, {"MAX", 2}, {"MIN", 3}, {"MEAN", 4}, {"STDV", 5}}, &cLRDDevice::StatisticsMode},
      {ArgType::kI2, Check::kRange, {}, 2, 20, "TriggerLevel command must be between 2 and 20", "TRG", {},
       Reading::kWhole, {}, &cLRDDevice::TriggerLevel},
      {ArgType::kI4, Check::kWavelengthBounds, {}, 0, 0, nullptr, "WOO", {}, Reading::kBeforeComma, {},
       &cLRDDevice::Wavelength},
  };
  static_assert(sizeof rows / sizeof rows[0] == 25);
  return rows[index];
}

#undef LRD_FLAG

bool cLRDDevice::Valid(const CommandRow& row, double v) const {
  switch (row.check) {
    case Check::kValues:
      for (double allowed : row.values) {
        if (v == allowed) return true;
      }
      return false;
    case Check::kRange:
      return v >= row.low && v <= row.high;  // false for a value that is no number
    case Check::kWavelengthBounds:
      return v >= MinWavelength && v <= MaxWavelength;
    case Check::kAtMostMaxRange:
      return v <= MaxRange;
  }
  return false;
}

WString cLRDDevice::RefusalMessage(const CommandRow& row) const {
  switch (row.check) {
    case Check::kWavelengthBounds:
      return W("Wavelength command must be between " + std::to_string(MinWavelength) + " and " +
               std::to_string(MaxWavelength));
    case Check::kAtMostMaxRange:
      return W("Range command must be less than " + R8Text(MaxRange));
    default:
      return W(row.message);
  }
}

namespace {

std::string ArgumentText(ArgType type, double v) {
  return type == ArgType::kR8 ? R8Text(v) : std::to_string(static_cast<long long>(v));
}

std::string CommandWord(const cLRDDevice::CommandRow& row, double v) {
  for (const ValueWord& w : row.words) {
    if (w.value == v) return w.word;
  }
  return {};
}

}  // namespace

void cLRDDevice::StoreReply(const CommandRow& row, const WString& reply) {
  WString text = reply;
  if (row.reading == Reading::kBeforeComma) {
    size_t comma = reply.find(u',');
    if (comma == WString::npos) throw TypeMismatch();
    text = reply.substr(0, comma);
  }
  if (row.reading == Reading::kWords) {
    int16_t code = 0;
    for (const ReplyCode& c : row.codes) {
      if (text == W(c.reply)) code = c.code;
    }
    this->*std::get<int16_t cLRDDevice::*>(row.member) = code;
    return;
  }
  if (row.reading == Reading::kNumberCodes) {
    WString number = W(std::to_string(ToI2(text)));
    for (const ReplyCode& c : row.codes) {
      if (number == W(c.reply)) this->*std::get<int16_t cLRDDevice::*>(row.member) = c.code;
    }
    return;  // any other number leaves the member as it was
  }
  switch (row.arg) {
    case ArgType::kI2: this->*std::get<int16_t cLRDDevice::*>(row.member) = ToI2(text); break;
    case ArgType::kBool: this->*std::get<int16_t cLRDDevice::*>(row.member) = ToBool(text); break;
    case ArgType::kI4: this->*std::get<int32_t cLRDDevice::*>(row.member) = ToI4(text); break;
    case ArgType::kR8: this->*std::get<double cLRDDevice::*>(row.member) = ToR8(text); break;
  }
}

void cLRDDevice::RunCommand(const CommandRow& row, double argument) {
  if (!Valid(row, argument)) {
    MessageText = RefusalMessage(row);
    ReportErrorToClient();
    return;
  }
  if (PowerState == kFalse) {
    MessageText = W("Power is not on");
    ReportErrorToClient();
    return;
  }
  std::string command = row.prefix != nullptr ? row.prefix + ArgumentText(row.arg, argument) : CommandWord(row, argument);
  if (!SendCommandWithReply(W(command), ReplyText)) return;
  StoreReply(row, ReplyText);
}

// The power command needs no power, and reports the change itself.
void cLRDDevice::RunPowerCommand(const CommandRow& row, Bool argument) {
  if (!Valid(row, argument)) {
    MessageText = RefusalMessage(row);
    ReportErrorToClient();
    return;
  }
  if (PowerState == argument) return;
  if (!SendCommandWithReply(W(CommandWord(row, argument)), ReplyText)) return;
  PowerState = argument;
  EventName = W(argument ? "PowerOn" : "PowerOff");
  NotifyClient();
}

// Interface order of the commands, as indices into the table.
enum CommandIndex {
#define LRD_COMMAND_INDEX(name, type) k##name,
  LRD_DEVICE_COMMANDS(LRD_COMMAND_INDEX)
#undef LRD_COMMAND_INDEX
};

#define LRD_COMMAND_BODY(name, type)                                                       \
  void cLRDDevice::name(type CommandOption) {                                              \
    if (k##name == kPowerStateCommand) {                                                   \
      RunPowerCommand(Row(k##name), static_cast<Bool>(CommandOption));                      \
    } else {                                                                               \
      RunCommand(Row(k##name), CommandOption);                                             \
    }                                                                                      \
  }
LRD_DEVICE_COMMANDS(LRD_COMMAND_BODY)
#undef LRD_COMMAND_BODY

}  // namespace lrd::server
