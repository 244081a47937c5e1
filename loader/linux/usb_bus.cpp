#include "usb_bus.h"

namespace lrd::loader {

const char* Describe(UsbStatus status) {
  switch (status) {
    case UsbStatus::kOk:
      return "done";
    case UsbStatus::kStall:
      return "the chip refused the request (stall)";
    case UsbStatus::kNoDevice:
      return "the chip is no longer on the bus";
    case UsbStatus::kTimeout:
      return "no answer within the time limit";
    case UsbStatus::kAccess:
      return "permission denied (run as root, or install the udev rules)";
    case UsbStatus::kBusy:
      return "the device is in use by another program or driver";
    case UsbStatus::kShort:
      return "the chip took only part of the data";
    case UsbStatus::kOther:
      break;
  }
  return "input/output error";
}

}  // namespace lrd::loader
