// Opening and closing a meter's slot.
#include "connection.h"

#include "../lrdlib.h"
#include "stream.h"

namespace lrd::lib {

namespace {
void CloseAndClear(platform::Handle& h) {
  if (h != nullptr) platform::CloseHandle(h);
  h = nullptr;
}
}  // namespace

std::unique_ptr<transport::UsbDevice> OpenDeviceAt(int32_t deviceNumber) {
  auto device = transport::CreateDevice(transport::kDriverInterfaceClass, true);
  if (!device) return nullptr;
  if (!device->Open(static_cast<uint8_t>(deviceNumber))) return nullptr;
  if (device->BulkInEndPt() == nullptr || device->BulkOutEndPt() == nullptr) return nullptr;
  return device;
}

void FillSlot(DeviceSlot& slot, std::unique_ptr<transport::UsbDevice> device) {
  slot.Device = device.release();
  slot.Marker = kOpenMarker;
  slot.ReadDoneEvent = platform::CreateAutoResetEvent();
  slot.QuitEvent = platform::CreateAutoResetEvent();
  slot.ReaderFinishedEvent = platform::CreateAutoResetEvent();
  slot.DataStopEvent = platform::CreateAutoResetEvent();
  slot.DataStartEvent = platform::CreateAutoResetEvent();
  slot.QueueMutex = platform::CreateNamedMutex(kDataQueueMutexName);
  slot.ReaderGate = platform::CreateNamedMutex(nullptr);
}

void StartReader(DeviceSlot& slot, int32_t deviceNumber) {
  slot.Streaming = 0;
  slot.Running = 1;
  slot.ReaderThread = platform::StartThread(ReaderThreadMain, reinterpret_cast<void*>(static_cast<intptr_t>(deviceNumber)));
}

bool AttachSlot(int32_t deviceNumber) {
  if (deviceNumber < 0 || deviceNumber >= kSlotCount || OpenSlot(deviceNumber) != nullptr) return false;
  auto device = OpenDeviceAt(deviceNumber);
  if (!device) return false;
  DeviceSlot& slot = Lib().slots[deviceNumber];
  FillSlot(slot, std::move(device));
  StartReader(slot, deviceNumber);
  return true;
}

}  // namespace lrd::lib

using namespace lrd;
using namespace lrd::lib;

extern "C" LRD_API int16_t LRD_CALL lrdLibCloseDriver(int32_t deviceNumber) {
  DeviceSlot* slot = OpenSlot(deviceNumber);
  if (slot == nullptr) return LRD_FALSE;
  if (slot->QuitEvent != nullptr) platform::SetEvent(slot->QuitEvent);
  slot->Running = 0;
  if (slot->ReaderThread != nullptr && slot->ReaderFinishedEvent != nullptr) {
    platform::WaitOne(slot->ReaderFinishedEvent, platform::kInfinite);
  }
  // The reader may still be returning from its body; waiting on the thread itself
  // keeps it from touching the slot's objects after they are closed.
  if (slot->ReaderThread != nullptr) platform::WaitOne(slot->ReaderThread, platform::kInfinite);
  CloseAndClear(slot->QuitEvent);
  CloseAndClear(slot->ReaderThread);
  CloseAndClear(slot->ReadDoneEvent);
  CloseAndClear(slot->ReaderFinishedEvent);
  CloseAndClear(slot->DataStopEvent);
  CloseAndClear(slot->DataStartEvent);
  CloseAndClear(slot->QueueMutex);
  CloseAndClear(slot->ReaderGate);
  if (slot->Device != nullptr && slot->Device != NoDevice()) {
    slot->Device->Close();
    delete slot->Device;
  }
  slot->Device = NoDevice();
  slot->Marker = 0;
  return LRD_TRUE;
}
