#include "bench_usb_bus.h"

#include "library/meter_identity.h"
#include "tools/demo/bench_loader.h"

namespace lrd::loader::testing {

class BenchUsbBus::Device : public UsbDevice {
 public:
  Device(BenchUsbBus& bus, UsbCandidate place) : bus_(bus), place_(std::move(place)) {}
  UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                       uint16_t length, unsigned timeoutMs) override {
    return bus_.Control(place_, {place_.location, requestType, request, value, index, length, timeoutMs}, data);
  }

 private:
  BenchUsbBus& bus_;
  UsbCandidate place_;
};

lrdsim::DeviceId BenchUsbBus::PlugChip(UsbIdentity identity, int port) {
  lrdsim::BareChipConfig config = lrd::demo::BareChipWithDriverImages({}, port);
  config.vendorId = identity.vendorId;
  config.productId = identity.productId;
  config.becomes.port = port;
  lrdsim::DeviceId id = bench_.PlugBareChip(config);
  chips_.push_back({id, {identity, {1, {static_cast<uint8_t>(port)}}}});
  return id;
}

void BenchUsbBus::AddOther(UsbIdentity identity, UsbLocation location) {
  others_.push_back({identity, std::move(location)});
}

UsbStatus BenchUsbBus::List(std::vector<UsbCandidate>& devices) {
  ++listCalls_;
  devices.clear();
  if (listStatus_ != UsbStatus::kOk) return listStatus_;
  for (const Chip& chip : chips_) {
    if (bench_.BareChipPresent(chip.id)) {
      devices.push_back(chip.place);
    } else if (bench_.PositionOf(bench_.MeterFromChip(chip.id)) >= 0) {
      devices.push_back({{LRD_METER_VENDOR_ID, LRD_METER_PRODUCT_ID}, chip.place.location});
    }
  }
  devices.insert(devices.end(), others_.begin(), others_.end());
  return UsbStatus::kOk;
}

std::unique_ptr<UsbDevice> BenchUsbBus::Open(const UsbCandidate& candidate, UsbStatus& why) {
  why = openStatus_;
  if (why != UsbStatus::kOk) return nullptr;
  std::vector<UsbCandidate> now;
  List(now);
  --listCalls_;  // counted for the loader's own listing only
  for (const UsbCandidate& c : now) {
    if (c.location == candidate.location && c.identity == candidate.identity) return std::make_unique<Device>(*this, c);
  }
  why = UsbStatus::kNoDevice;
  return nullptr;
}

UsbStatus BenchUsbBus::Control(const UsbCandidate& place, const SentTransfer& transfer, const uint8_t* data) {
  sent_.push_back(transfer);
  if (fault_) {
    UsbStatus injected = fault_(transfer, sent_.size() - 1);
    if (injected != UsbStatus::kOk) return injected;
  }
  for (const Chip& chip : chips_) {
    if (!(chip.place == place)) continue;
    if (!bench_.BareChipPresent(chip.id)) return UsbStatus::kNoDevice;
    return bench_.BareChipControl(chip.id, transfer.requestType, transfer.request, transfer.value, transfer.index, data,
                                  transfer.length)
               ? UsbStatus::kOk
               : UsbStatus::kStall;
  }
  return UsbStatus::kStall;  // a device of another kind
}

}  // namespace lrd::loader::testing
