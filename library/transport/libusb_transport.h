// The transport over libusb-1.0, for systems without the vendor's driver (Linux). Devices of
// the meters' class are the present USB devices with a vendor-specific interface that has
// exactly one bulk-IN and one bulk-OUT endpoint, in bus order; the meter watch still picks
// the meters among them by their identifier pair.
#pragma once

#include <memory>

#include "transport.h"

namespace lrd::transport {

// Serves kDriverInterfaceClass only. Every DeviceCount() and Open() enumerates afresh, in a
// libusb context of its own: a long-lived device list was seen to miss replugs where no
// udev daemon runs.
std::unique_ptr<Factory> MakeLibusbFactory();

// DevPath() of a device: the physical port it is plugged into, stable across replugs
// into the same port ("usb:" bus "-" port path, e.g. "usb:1-3.2").
constexpr const char* kLibusbPathPrefix = "usb:";

}  // namespace lrd::transport
