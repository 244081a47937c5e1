#include <atomic>

#include "transport.h"

namespace lrd::transport {

// Each build provides the transport it ships with (none, libusb, the vendor driver, the
// bench) by defining this.
Factory* DefaultFactory();

namespace {
std::atomic<Factory*>& Slot() {
  static std::atomic<Factory*> slot{DefaultFactory()};
  return slot;
}
}  // namespace

Factory* CurrentFactory() { return Slot().load(); }

Factory* InstallFactory(Factory* factory) { return Slot().exchange(factory); }

std::unique_ptr<UsbDevice> CreateDevice(const Guid& interfaceClass, bool openAtOnce) {
  Factory* factory = CurrentFactory();
  if (factory == nullptr) return nullptr;
  return factory->Create(interfaceClass, openAtOnce);
}

}  // namespace lrd::transport
