// The build without a USB transport: every device creation fails, so opens fail with -1
// and the meter watch sees no device.
#include "transport.h"

namespace lrd::transport {
Factory* DefaultFactory() { return nullptr; }
}  // namespace lrd::transport
