// The Linux build's transport: libusb.
#include "libusb_transport.h"

namespace lrd::transport {
Factory* DefaultFactory() {
  static std::unique_ptr<Factory> factory = MakeLibusbFactory();
  return factory.get();
}
}  // namespace lrd::transport
