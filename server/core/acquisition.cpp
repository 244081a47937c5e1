// Data acquisition and zeroing of the device object.
#include "device.h"

namespace lrd::server {

void cLRDDevice::GetUSBDeviceData(int32_t) { throw InvalidProcedureCall(); }
void cLRDDevice::ZeroDevice() { throw InvalidProcedureCall(); }

}  // namespace lrd::server
