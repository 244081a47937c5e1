// Opening and closing a slot, in the steps the exports compose.
#pragma once

#include <memory>

#include "state.h"

namespace lrd::lib {

// Creates a device object for the driver's class and opens the device at position
// `deviceNumber`; null when either fails or the device lacks a bulk endpoint.
std::unique_ptr<transport::UsbDevice> OpenDeviceAt(int32_t deviceNumber);

// Files the device in the slot and marks it open; creates the slot's five events and
// its handle to the data-queue lock.
void FillSlot(DeviceSlot& slot, std::unique_ptr<transport::UsbDevice> device);

// Sets Running and starts the reader thread.
void StartReader(DeviceSlot& slot, int32_t deviceNumber);

// Opens a slot as an open does, short of talking to the meter: device object, events,
// lock and reader thread. Tests use it to work on the stream by itself. Returns false
// when the device cannot be opened.
bool AttachSlot(int32_t deviceNumber);

}  // namespace lrd::lib
