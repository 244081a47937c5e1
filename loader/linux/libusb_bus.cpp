/*
 * Implements the loader's USB bus and device on libusb, with one libusb context for each bus
 * object, started at first use and ended by the destructor. Listing reads identities and places
 * without opening a device. Opening searches a fresh list for the same identity and place and
 * wraps the handle in an object that owns it. Such an object must be destroyed before its bus,
 * because libusb wants handles closed before the context ends.
 */
#include "libusb_bus.h"

#include <libusb.h>

#include <cstring>

namespace lrd::loader {
namespace {

UsbStatus FromLibusb(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return UsbStatus::kOk;
    // libusb reports a control request that the device refuses as a pipe error.
    case LIBUSB_ERROR_PIPE:
      return UsbStatus::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbStatus::kNoDevice;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbStatus::kTimeout;
    case LIBUSB_ERROR_ACCESS:
      return UsbStatus::kAccess;
    case LIBUSB_ERROR_BUSY:
      return UsbStatus::kBusy;
    default:
      return UsbStatus::kOther;
  }
}

// A device's identity and place; false for a root hub (no ports) or an unreadable one.
bool Inspect(libusb_device* device, UsbCandidate& candidate) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  uint8_t ports[7];
  // Seven entries hold the deepest chain USB allows, the same limit ParseLocation keeps. The
  // result is the number of ports filled in, 0 for a root hub and negative for an error.
  int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  if (depth <= 0) return false;
  candidate.identity = {descriptor.idVendor, descriptor.idProduct};
  candidate.location.bus = libusb_get_bus_number(device);
  candidate.location.ports.assign(ports, ports + depth);
  return true;
}

// Owns the handle and closes it on destruction; a copy would close it a second time, so copying is
// ruled out.
class LibusbDevice : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbDevice() override { libusb_close(handle_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                       uint16_t length, unsigned timeoutMs) override {
    // libusb's buffer is not const even for a transfer out.
    unsigned char buffer[64];
    // A longer write is refused before anything is sent, as it would overrun the buffer.
    if (length > sizeof buffer) return UsbStatus::kOther;
    std::memcpy(buffer, data, length);
    int sent = libusb_control_transfer(handle_, requestType, request, value, index, buffer, length, timeoutMs);
    if (sent < 0) return FromLibusb(sent);
    // A result that is not negative is the number of bytes moved. Fewer than asked is no libusb
    // error, so it is told apart here: 12 of 16 bytes gives kShort.
    return sent == length ? UsbStatus::kOk : UsbStatus::kShort;
  }

 private:
  libusb_device_handle* handle_;
};

}  // namespace

LibusbBus::~LibusbBus() {
  if (context_) libusb_exit(context_);
}

UsbStatus LibusbBus::Start() {
  if (context_) return UsbStatus::kOk;
  return FromLibusb(libusb_init(&context_));
}

UsbStatus LibusbBus::List(std::vector<UsbCandidate>& devices) {
  devices.clear();
  if (UsbStatus started = Start(); started != UsbStatus::kOk) return started;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return FromLibusb(static_cast<int>(count));
  for (ssize_t i = 0; i < count; ++i) {
    UsbCandidate candidate;
    if (Inspect(list[i], candidate)) devices.push_back(candidate);
  }
  // The 1 also drops the list's reference to each device. The candidates hold only copied numbers,
  // so nothing in them points into the list.
  libusb_free_device_list(list, 1);
  return UsbStatus::kOk;
}

std::unique_ptr<UsbDevice> LibusbBus::Open(const UsbCandidate& candidate, UsbStatus& why) {
  why = Start();
  if (why != UsbStatus::kOk) return nullptr;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) {
    why = FromLibusb(static_cast<int>(count));
    return nullptr;
  }
  // Found again by its place, so a chip replaced in the meantime is not taken for it.
  why = UsbStatus::kNoDevice;
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    UsbCandidate now;
    if (!Inspect(list[i], now) || now.location != candidate.location || now.identity != candidate.identity) continue;
    why = FromLibusb(libusb_open(list[i], &handle));
    break;
  }
  // An open handle keeps its own reference to the device, so the list can go now. This point is
  // reached with or without a match; without one, `why` is still kNoDevice.
  libusb_free_device_list(list, 1);
  if (why != UsbStatus::kOk) return nullptr;
  return std::make_unique<LibusbDevice>(handle);
}

}  // namespace lrd::loader
