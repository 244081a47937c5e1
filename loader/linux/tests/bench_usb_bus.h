// The loader's USB seam served from the virtual bench: bare chips on bus 1 at their bench
// port, the meters they become at the same place, devices of other kinds, and faults
// injected in front of the chip, as a fault-injecting wrapper does.
#pragma once

#include <functional>
#include <vector>

#include "lrdsim/bench.h"
#include "usb_bus.h"

namespace lrd::loader::testing {

// One control transfer as the loader sent it.
struct SentTransfer {
  UsbLocation where;
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  unsigned timeoutMs = 0;
};

class BenchUsbBus : public UsbBus {
 public:
  explicit BenchUsbBus(lrdsim::Bench& bench) : bench_(bench) {}

  // A bare chip holding nothing yet, with the identity given, at 1-<port>; once it runs the
  // driver's main image it comes back as a meter there.
  lrdsim::DeviceId PlugChip(UsbIdentity identity, int port);
  // A device with no bench behind it: listed and opened, it refuses every request.
  void AddOther(UsbIdentity identity, UsbLocation location);

  // Asked before each transfer reaches a chip; anything but kOk is the transfer's outcome
  // instead (the chip never sees it). `index` counts the transfers from 0.
  void SetFault(std::function<UsbStatus(const SentTransfer&, size_t index)> fault) { fault_ = std::move(fault); }
  void SetListStatus(UsbStatus status) { listStatus_ = status; }
  void SetOpenStatus(UsbStatus status) { openStatus_ = status; }

  const std::vector<SentTransfer>& Sent() const { return sent_; }
  int ListCalls() const { return listCalls_; }

  UsbStatus List(std::vector<UsbCandidate>& devices) override;
  std::unique_ptr<UsbDevice> Open(const UsbCandidate& candidate, UsbStatus& why) override;

 private:
  struct Chip {
    lrdsim::DeviceId id;
    UsbCandidate place;
  };
  class Device;
  UsbStatus Control(const UsbCandidate& place, const SentTransfer& transfer, const uint8_t* data);

  lrdsim::Bench& bench_;
  std::vector<Chip> chips_;
  std::vector<UsbCandidate> others_;
  std::function<UsbStatus(const SentTransfer&, size_t)> fault_;
  UsbStatus listStatus_ = UsbStatus::kOk;
  UsbStatus openStatus_ = UsbStatus::kOk;
  std::vector<SentTransfer> sent_;
  int listCalls_ = 0;
};

}  // namespace lrd::loader::testing
