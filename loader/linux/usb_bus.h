// The little of USB that the Linux loader needs: list the devices with their identity and
// place, open one, send host-to-device control transfers on its default pipe. libusb serves
// it in the tool (libusb_bus.cpp); the tests serve it from the virtual bench.
//
// Calls are made from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lrd::loader {

struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool operator==(const UsbIdentity&) const = default;
};

// Where a device sits: its bus and the hub ports from the root down, as the kernel names
// a USB device ("1-3.2": bus 1, port 3 of the root hub, port 2 of the hub there).
struct UsbLocation {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  bool operator==(const UsbLocation&) const = default;
};

struct UsbCandidate {
  UsbIdentity identity;
  UsbLocation location;
  bool operator==(const UsbCandidate&) const = default;
};

enum class UsbStatus {
  kOk,
  kStall,     // the device refused the request
  kNoDevice,  // the device has left the bus
  kTimeout,   // no answer within the time limit
  kAccess,    // no permission to open the device
  kBusy,      // held by another program or driver
  kShort,     // the device took fewer bytes than were sent
  kOther,     // any other failure of the host's USB stack
};

// Says what went wrong in words a user can act on.
const char* Describe(UsbStatus status);

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // One control transfer from host to device with `length` data bytes, given at most
  // `timeoutMs`; kOk only when the device took every byte.
  virtual UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                               const uint8_t* data, uint16_t length, unsigned timeoutMs) = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // Every device on every bus except the root hubs, in the host's order.
  virtual UsbStatus List(std::vector<UsbCandidate>& devices) = 0;
  // Opens the device now at `candidate`'s place, if it still has that identity.
  virtual std::unique_ptr<UsbDevice> Open(const UsbCandidate& candidate, UsbStatus& why) = 0;
};

}  // namespace lrd::loader
