// The meter watch: a thread that notices meters arriving and leaving by polling the
// number of devices of the driver's class, and the export that reports the changes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "../lrdlib.h"
#include "../meter_identity.h"
#include "state.h"

namespace lrd::lib {

namespace {

constexpr uint32_t kIdleSleepMs = 500;
constexpr uint32_t kStatusLockWaitMs = 100;
constexpr size_t kMaxPathCopy = 255;

StatusEntry* FindInUse(Library& lib, const char* path) {
  for (StatusEntry& e : lib.entries) {
    if (e.DevicePath[0] != '\0' && std::strcmp(e.DevicePath, path) == 0) return &e;
  }
  return nullptr;
}

StatusEntry* FindFree(Library& lib) {
  for (StatusEntry& e : lib.entries) {
    if (e.DevicePath[0] == '\0') return &e;
  }
  return nullptr;
}

void Scan(Library& lib, transport::UsbDevice& device) {
  for (StatusEntry& e : lib.entries) e.Seen = 0;
  for (int d = 0; d < kSlotCount; ++d) {
    char path[kPathField] = {};
    transport::DeviceDescriptor descriptor{};
    if (device.Open(static_cast<uint8_t>(d))) {
      if (!device.GetDeviceDescriptor(&descriptor)) descriptor = {};
      std::string devPath = device.DevPath();
      std::memcpy(path, devPath.data(), std::min(devPath.size(), kMaxPathCopy));
    }
    if (path[0] == '\0' || descriptor.idVendor != LRD_METER_VENDOR_ID ||
        descriptor.idProduct != LRD_METER_PRODUCT_ID) {
      continue;
    }
    if (StatusEntry* known = FindInUse(lib, path)) {
      known->Seen = 1;
      continue;
    }
    StatusEntry* entry = FindFree(lib);
    if (entry == nullptr) continue;  // more than 127 meters: this one waits for a free entry
    entry->Seen = 1;
    entry->Changed = 1;
    entry->Attached = 1;
    entry->DeviceNumber = d;
    std::memcpy(entry->DevicePath, path, sizeof path);
  }
  for (StatusEntry& e : lib.entries) {
    if (e.DevicePath[0] != '\0' && e.Seen == 0) {
      e.Changed = 1;
      e.Attached = 0;
      e.DevicePath[0] = '\0';
    }
  }
}

}  // namespace

uint32_t WatchThreadMain(void*) {
  Library& lib = Lib();
  // A handle of the thread's own to the status lock: lrdLibDeInit closes the library's
  // handle after a bounded wait, which must not pull the lock away from a scan that is
  // still running.
  platform::Handle statusLock = platform::CreateNamedMutex(kStatusMutexName);
  std::unique_ptr<transport::UsbDevice> device =
      transport::CreateDevice(transport::kDriverInterfaceClass, true);
  uint32_t remembered = 0;
  while (lib.WatchStop.load(std::memory_order_relaxed) == 0) {
    uint32_t count = device ? device->DeviceCount() : 0;
    if (count == remembered) {
      platform::Sleep(kIdleSleepMs);
      continue;
    }
    // The count is remembered only once it has been scanned: a change met while another
    // thread held the lock would otherwise stay unreported until the count changed again.
    if (statusLock == nullptr ||
        platform::WaitOne(statusLock, kStatusLockWaitMs) != platform::kWaitObject0) {
      continue;
    }
    remembered = count;
    Scan(lib, *device);
    platform::ReleaseMutex(statusLock);
  }
  if (device) device->Close();
  device.reset();
  if (statusLock != nullptr) platform::CloseHandle(statusLock);
  lib.WatchStop = 0;
  return 0;
}

}  // namespace lrd::lib

using namespace lrd;
using namespace lrd::lib;

extern "C" LRD_API int16_t LRD_CALL lrdLibGetStatusChangeList(StatusChange* list) {
  lrdLibInit();
  if (list == nullptr) return LRD_FALSE;
  Library& lib = Lib();
  platform::Handle lock = lib.StatusMutex.load();
  if (lock == nullptr || platform::WaitOne(lock, kStatusLockWaitMs) != platform::kWaitObject0) {
    return LRD_FALSE;
  }
  int written = 0;
  for (StatusEntry& e : lib.entries) {
    if (e.Changed != 1) continue;
    list[written].DeviceNumber = static_cast<int16_t>(e.DeviceNumber);
    list[written].DeviceIndex = static_cast<int16_t>(e.DeviceIndex);
    list[written].Attached = e.Attached;
    e.Changed = 0;
    ++written;
  }
  platform::ReleaseMutex(lock);
  if (written == 0) return LRD_FALSE;
  list[written].DeviceNumber = -1;
  list[written].Attached = 0;
  return LRD_TRUE;
}
