// The driver port on Windows: SetupAPI for the device interfaces of a class, CreateFile for
// an overlapped handle, DeviceIoControl for the requests. The production library's
// default transport is the vendor-driver transport over this port.
#include <windows.h>
#include <setupapi.h>

#include <vector>

#include "driver_port.h"
#include "vendor_driver.h"

namespace lrd::transport {
namespace {

GUID ToGuid(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

class Win32Io : public PendingIo {
 public:
  Win32Io(HANDLE device, HANDLE event) : device_(device) {
    ZeroMemory(&overlapped_, sizeof overlapped_);
    overlapped_.hEvent = event;
  }
  ~Win32Io() override { CloseHandle(overlapped_.hEvent); }

  OVERLAPPED* Overlapped() { return &overlapped_; }

  bool Wait(uint32_t timeoutMs, uint32_t& bytes, uint32_t& error) override {
    if (WaitForSingleObject(overlapped_.hEvent, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD moved = 0;
    BOOL ok = GetOverlappedResult(device_, &overlapped_, &moved, FALSE);
    bytes = moved;
    error = ok ? 0 : GetLastError();
    return true;
  }

 private:
  HANDLE device_;
  OVERLAPPED overlapped_;
};

class Win32DriverPort : public DriverPort {
 public:
  std::vector<std::string> DevicePaths(const Guid& interfaceClass) override {
    std::vector<std::string> paths;
    GUID g = ToGuid(interfaceClass);
    HDEVINFO info = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA data;
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(info, nullptr, &g, i, &data)) break;  // no more items
      DWORD needed = 0;
      SetupDiGetDeviceInterfaceDetailA(info, &data, nullptr, 0, &needed, nullptr);
      if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
      std::vector<char> buffer(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (SetupDiGetDeviceInterfaceDetailA(info, &data, detail, needed, nullptr, nullptr)) {
        paths.emplace_back(detail->DevicePath);
      }
    }
    SetupDiDestroyDeviceInfoList(info);
    return paths;
  }

  Handle Open(const std::string& path, uint32_t& error) override {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return nullptr;
    }
    return h;
  }

  void Close(Handle handle) override { CloseHandle(static_cast<HANDLE>(handle)); }

  std::unique_ptr<PendingIo> Start(Handle handle, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t outLength, uint32_t& error) override {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
      error = GetLastError();
      return nullptr;
    }
    auto io = std::make_unique<Win32Io>(static_cast<HANDLE>(handle), event);
    // The driver reads the input before it writes the output, so one buffer may be both.
    if (DeviceIoControl(static_cast<HANDLE>(handle), code, const_cast<uint8_t*>(in), inLength, out, outLength,
                        nullptr, io->Overlapped()) ||
        GetLastError() == ERROR_IO_PENDING) {
      return io;
    }
    error = GetLastError();
    return nullptr;
  }

  void Cancel(Handle handle) override { CancelIo(static_cast<HANDLE>(handle)); }
};

}  // namespace

Factory* DefaultFactory() {
  static Win32DriverPort port;
  static std::unique_ptr<Factory> factory = MakeVendorDriverFactory(port);
  return factory.get();
}

}  // namespace lrd::transport
