// The loader's USB through libusb-1.0. libusb is started at the first List, so a run that
// only prints help or refuses its arguments never touches it.
#pragma once

#include <memory>

#include "usb_bus.h"

struct libusb_context;

namespace lrd::loader {

class LibusbBus : public UsbBus {
 public:
  LibusbBus() = default;
  ~LibusbBus() override;
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  UsbStatus List(std::vector<UsbCandidate>& devices) override;
  std::unique_ptr<UsbDevice> Open(const UsbCandidate& candidate, UsbStatus& why) override;

 private:
  UsbStatus Start();
  libusb_context* context_ = nullptr;
};

}  // namespace lrd::loader
