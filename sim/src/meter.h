// A meter as the bench presents it: the interface firmware's identity and bridge, in
// front of the meter's own processor.
#pragma once

#include "bus.h"

namespace lrdsim::detail {

// The serial-number string the firmware builds from the serial memory: the leading run
// of printable characters, then "_" up to the ninth position.
std::u16string SerialStringFromMemory(const std::array<uint8_t, LRD_METER_SERIAL_LENGTH>& memory);

class Meter : public SimDevice {
 public:
  Meter(DeviceId id, int port, const MeterConfig& config);

 private:
  MeterConfig config_;
};

}  // namespace lrdsim::detail
