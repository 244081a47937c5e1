// The transport over the vendor's generic USB driver: devices of an interface class found
// and opened through a DriverPort, descriptors read with standard requests on endpoint 0,
// bulk transfers as buffered I/O controls with a bounded wait.
#pragma once

#include <memory>

#include "driver_port.h"
#include "transport.h"

namespace lrd::transport {

// Serves any interface class it is asked for (the meter driver's class, or another
// driver's that speaks the same I/O controls). The port must outlive the factory and every
// device object made by it.
std::unique_ptr<Factory> MakeVendorDriverFactory(DriverPort& port);

// How long a control transfer on endpoint 0 may take (the header's time-out, in seconds,
// and the wait for its completion).
constexpr uint32_t kControlTimeoutMs = 5000;

}  // namespace lrd::transport
