#include "processor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace lrdsim::detail {

namespace {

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

}  // namespace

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
  received.push_back(line);
  if (silent) return std::nullopt;
  if (auto it = scripted.find(line); it != scripted.end()) return Reply{it->second, {}};

  const std::string command = Upper(line);
  if (command == "PWR" || command == "PWR1") return Reply{"1", {}};
  if (command == "PWR0") {
    powered = false;
    return Reply{"0", {}};
  }
  if (command == "VER") return Reply{"LRD2 1.00", {}};
  if (command == "DMP") return Reply{Dump(), {}};
  if (command == "ZER") {
    if (!zero.reply) return std::nullopt;
    bool probe = settings.probeCode != kNoProbe;
    return Reply{probe ? *zero.reply : "ERR", zero.delayMs};
  }
  if (command.rfind("SNM", 0) == 0) {
    std::string serial = line.substr(3);
    if (serial.empty() || serial.size() > 15 || !Printable(serial)) return Reply{"ERR", {}};
    serialNumber = serial;
    return Reply{"OK", {}};
  }
  return Reply{"ERR", {}};
}

}  // namespace lrdsim::detail
