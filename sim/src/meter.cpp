#include "meter.h"

namespace lrdsim::detail {

std::u16string SerialStringFromMemory(const std::array<uint8_t, LRD_METER_SERIAL_LENGTH>& memory) {
  std::u16string text;
  bool printable = true;
  for (uint8_t b : memory) {
    printable = printable && b >= 0x20 && b <= 0x7E;
    text.push_back(printable ? char16_t(b) : u'_');
  }
  return text;
}

namespace {
SimDevice::Identity MeterIdentity(DeviceId id, int port, const MeterConfig& config) {
  return {id,
          port,
          config.vendorId,
          config.productId,
          config.serialString ? *config.serialString : SerialStringFromMemory(config.serialMemory),
          config.hasBulkIn,
          config.hasBulkOut};
}
}  // namespace

Meter::Meter(DeviceId id, int port, const MeterConfig& config)
    : SimDevice(MeterIdentity(id, port, config)), config_(config) {}

}  // namespace lrdsim::detail
