/*
 * Answers the meter's text commands from a settings record. Handle first applies power, silence
 * and scripted replies, then tries the fixed commands, and leaves the rest to SetSetting, which
 * looks up the first three characters in four tables and checks the value before storing it. A new
 * setting is normally one more table row. Replies carry no line ending, and an empty optional
 * means that nothing is sent back, which differs from the refusal ERR.
 */
#include "processor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lrdsim::detail {

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative char values other
// than EOF.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string Real(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

bool Printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// The meter's number reader takes the whole rest of the line or nothing; from_chars keeps
// it independent of the host's locale.
std::optional<int> ParseInteger(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and overflow set the error, while trailing characters leave end short of the text,
  // as in 12a. A leading plus is refused here, unlike in ParseReal.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseReal(std::string_view text) {
  // from_chars takes no plus sign; the meter does.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test +-5 would lose its plus and be read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts inf and nan. A nan would also pass the range check in Apply, where both
  // comparisons with it are false.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The two overloads let Apply format either number type with the same call.
std::string Text(int v) { return std::to_string(v); }
std::string Text(double v) { return Real(v); }

// A limit is fixed, or follows the probe (its wavelength span, its ranges).
template <typename T>
struct Limit {
  T fixed{};
  T MeterSettings::*from = nullptr;
  // The limit is read at the time of the command, so a change to the probe's settings takes effect
  // without touching the tables.
  T Of(const MeterSettings& s) const { return from ? s.*from : fixed; }
};

// One row ties a mnemonic to its field, its inclusive limits and an optional unit. The field is a
// member pointer, so the tables hold no settings of their own and can serve any MeterSettings.
template <typename T>
struct NumberCommand {
  std::string_view mnemonic;
  T MeterSettings::*field;
  Limit<T> low;
  Limit<T> high;
  // The unit the meter puts after a comma; the others answer the bare value.
  std::string (*unit)(const MeterSettings&) = nullptr;
};

using S = MeterSettings;

// A limit written as {2} fills fixed, while {.from = ...} names the setting that holds the limit.
const NumberCommand<int> kIntegerCommands[] = {
    {"WOO", &S::wavelength, {.from = &S::minWavelength}, {.from = &S::maxWavelength},
     [](const S&) { return std::string("nm"); }},
    {"SMP", &S::averageWindowSizePulses, {2}, {256}},
    {"SMS", &S::averageWindowSizeSeconds, {1}, {60}},
    {"SBP", &S::batchSizePulses, {2}, {99999}},
    {"SBS", &S::batchSizeSeconds, {2}, {99999}},
    {"TRG", &S::triggerLevel, {2}, {20}},
};

const NumberCommand<double> kRealCommands[] = {
    {"RNG", &S::range, {.from = &S::minRange}, {.from = &S::maxRange}, [](const S& s) { return s.measurementMode; }},
    {"DCD", &S::areaCorrectionDiameter, {0.01}, {999.99}},
    {"ACF", &S::attenuationCorrectionFactor, {0.01}, {999.99}},
};

// The field is an int, but SetSetting stores nothing except 0 or 1 in it.
struct SwitchCommand {
  std::string_view mnemonic;
  int MeterSettings::*field;
};

const SwitchCommand kSwitchCommands[] = {
    {"DCM", &S::areaCorrectionEnabled},  {"ACM", &S::attenuationCorrectionModeEnabled},
    {"AUT", &S::autoRangingEnabled},     {"SMM", &S::averageModeEnabled},
    {"BKL", &S::backlight},              {"HTZ", &S::hertzMode},
    {"HLD", &S::holdMode},               {"SAO", &S::speedupAnalogOutput},
    {"SLD", &S::speedupDigitalDisplay},  {"SHD", &S::speedupHostData},
    {"SLM", &S::speedupMeter},
};

struct WordCommand {
  std::string_view mnemonic;
  std::string MeterSettings::*field;
  std::vector<std::string_view> words;
};

// Words must match exactly, capitals included: STAMEAN stores MEAN, STAmean is refused.
const WordCommand kWordCommands[] = {
    {"AFS", &S::analogOutFullscaleVoltage, {"1", "2", "5"}},
    {"SRM", &S::batchRestartMode, {"M", "A"}},
    {"JWM", &S::measurementMode, {"J", "W"}},
    {"STA", &S::statisticsMode, {"OFF", "MAX", "MIN", "MEAN", "STDV"}},
};

// The first match wins and a missing mnemonic gives null, so a mnemonic has to be unique across
// the tables to be reached.
template <typename T, size_t N>
const T* Find(const T (&table)[N], std::string_view mnemonic) {
  auto it = std::find_if(std::begin(table), std::end(table), [&](const T& c) { return c.mnemonic == mnemonic; });
  return it == std::end(table) ? nullptr : it;
}

// A refused value leaves the setting untouched. TRG20 stores 20 and answers 20, TRG21 lies above
// the limit and answers ERR, and an accepted RNG2 in mode J answers 2,J.
template <typename T>
std::string Apply(const NumberCommand<T>& c, std::string_view text, MeterSettings& s) {
  std::optional<T> value;
  if constexpr (std::is_same_v<T, int>) {
    value = ParseInteger(text);
  } else {
    value = ParseReal(text);
  }
  if (!value || *value < c.low.Of(s) || *value > c.high.Of(s)) return "ERR";
  s.*c.field = *value;
  return c.unit ? Text(s.*c.field) + "," + c.unit(s) : Text(s.*c.field);
}

// The setting commands: a mnemonic with the value right behind it. Nothing when the
// mnemonic is not one of them.
std::optional<std::string> SetSetting(const std::string& line, MeterSettings& s) {
  // Three characters are enough to look up a mnemonic; the value is then empty, which no table
  // accepts, so a bare TRG answers ERR and does not read the setting.
  if (line.size() < 3) return std::nullopt;
  const std::string_view mnemonic = std::string_view(line).substr(0, 3);
  const std::string_view value = std::string_view(line).substr(3);
  if (auto c = Find(kIntegerCommands, mnemonic)) return Apply(*c, value, s);
  if (auto c = Find(kRealCommands, mnemonic)) return Apply(*c, value, s);
  if (auto c = Find(kSwitchCommands, mnemonic)) {
    if (value != "0" && value != "1") return "ERR";
    s.*c->field = value == "1";
    return std::string(value);
  }
  if (auto c = Find(kWordCommands, mnemonic)) {
    if (std::find(c->words.begin(), c->words.end(), value) == c->words.end()) return "ERR";
    s.*c->field = std::string(value);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// The fields carry no names, so a reader can tell them apart by position alone; inserting or
// moving one shifts the meaning of those after it. Each ends in a comma, the last included, so the
// text closes with ,+++.
std::string Processor::Dump() const {
  const MeterSettings& s = settings;
  const std::string fields[] = {
      std::to_string(s.probeCode), s.meterType, std::to_string(s.lastFault), s.statisticsMode,
      s.batchRestartMode, std::to_string(s.batchSizeSeconds), std::to_string(s.batchSizePulses),
      std::to_string(s.wavelength), std::to_string(s.minWavelength), std::to_string(s.maxWavelength),
      std::to_string(s.areaCorrectionEnabled), Real(s.areaCorrectionDiameter), std::to_string(s.averageModeEnabled),
      std::to_string(s.averageWindowSizeSeconds), std::to_string(s.averageWindowSizePulses),
      std::to_string(s.attenuationCorrectionModeEnabled), Real(s.attenuationCorrectionFactor),
      std::to_string(s.triggerLevel), s.measurementMode, std::to_string(s.autoRangingEnabled), Real(s.range),
      Real(s.minRange), Real(s.maxRange), std::to_string(s.speedupDigitalDisplay), std::to_string(s.speedupHostData),
      std::to_string(s.speedupAnalogOutput), std::to_string(s.speedupMeter), s.analogOutFullscaleVoltage,
      powered ? "1" : "0", std::to_string(s.backlight), std::to_string(s.hertzMode), std::to_string(s.holdMode),
  };
  std::string dump;
  for (const std::string& f : fields) dump += f + ",";
  return dump + "+++";
}

std::optional<Processor::Reply> Processor::Handle(const std::string& line) {
  if (!powered) return std::nullopt;
  // Recorded before the silence check, so a test can see lines that got no answer; lines sent
  // while the power is off are not recorded.
  received.push_back(line);
  if (silent) return std::nullopt;
  // Scripted lines match exactly, case included, and replace the built-in command with its
  // effects: a scripted PWR0 answers but leaves the power on.
  if (auto it = scripted.find(line); it != scripted.end()) return Reply{it->second, {}};

  const std::string command = Upper(line);
  if (command == "PWR" || command == "PWR1") return Reply{"1", {}};
  if (command == "PWR0") {
    // The reply is still delivered, because the bridge sends queued lines without looking at the
    // power.
    powered = false;
    return Reply{"0", {}};
  }
  if (command == "VER") return Reply{"LRD2 1.00", {}};
  if (command == "DMP") return Reply{Dump(), {}};
  if (command == "ZER") {
    // Tested before the probe, so a zero that does not end stays unanswered even when no probe is
    // attached.
    if (!zero.reply) return std::nullopt;
    bool probe = settings.probeCode != kNoProbe;
    return Reply{probe ? *zero.reply : "ERR", zero.delayMs};
  }
  if (command.rfind("SNM", 0) == 0) {
    // The prefix matches in either case, but the serial number is cut from the original line to
    // keep its case: snmAb1 stores Ab1.
    std::string serial = line.substr(3);
    if (serial.empty() || serial.size() > 15 || !Printable(serial)) return Reply{"ERR", {}};
    serialNumber = serial;
    return Reply{"OK", {}};
  }
  // The setting commands are the meter's capitals only.
  if (line == "FLD") {
    // Has to be read before the fault is cleared. Clearing an existing fault makes SerialToMeter
    // send an attention packet; with no fault the reply is the same but nothing is announced.
    stateChanged = settings.lastFault != 0;
    settings.lastFault = 0;
    return Reply{"OK", {}};
  }
  if (line == "RSB") return Reply{"OK", {}};
  if (auto reply = SetSetting(line, settings)) return Reply{*reply, {}};
  return Reply{"ERR", {}};
}

}  // namespace lrdsim::detail
