// The vendor's generic USB driver as its user-mode clients reach it: device interfaces of a
// class found through the setup API, a handle opened for overlapped I/O, and I/O controls
// that carry a 38-byte transfer header. The transport (vendor_driver.h) speaks to the
// driver only through a DriverPort, so that a test can put a port of its own in place of
// the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport.h"

namespace lrd::transport {

// I/O control codes: 0x220000 | function << 2 | method.
constexpr uint32_t kIoctlDriverVersion = 0x220000;
constexpr uint32_t kIoctlControlTransfer = 0x220020;   // endpoint 0, buffered
constexpr uint32_t kIoctlBulkTransfer = 0x220024;      // bulk or interrupt, buffered
constexpr uint32_t kIoctlResetPipe = 0x22002C;
constexpr uint32_t kIoctlFriendlyName = 0x220040;
constexpr uint32_t kIoctlAbortPipe = 0x220044;         // one input byte: the endpoint address
constexpr uint32_t kIoctlDirectTransfer = 0x22004B;    // method neither

// The transfer header that leads every transfer request; the data stage follows it in the
// same buffer, which is passed as input and output.
namespace header {
constexpr uint32_t kSize = 38;
constexpr uint32_t kSetup = 0;            // 8 bytes: the setup packet (control transfers)
constexpr uint32_t kTimeoutSeconds = 8;   // 4 bytes
constexpr uint32_t kEndpoint = 13;        // 1 byte: endpoint address (0 for control)
constexpr uint32_t kNtStatus = 14;        // 4 bytes, returned
constexpr uint32_t kUsbdStatus = 18;      // 4 bytes, returned
constexpr uint32_t kIsoOffset = 22;
constexpr uint32_t kIsoLength = 26;
constexpr uint32_t kBufferOffset = 30;    // 4 bytes: 38, where the data starts
constexpr uint32_t kBufferLength = 34;    // 4 bytes: bytes of data that follow
}  // namespace header

inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One I/O control in flight.
class PendingIo {
 public:
  virtual ~PendingIo() = default;  // only once it has completed
  // Waits up to `timeoutMs` (0: only looks) for completion; true once it has completed,
  // and then `bytes` and `error` (0 on success, else the system's error code) tell how.
  virtual bool Wait(uint32_t timeoutMs, uint32_t& bytes, uint32_t& error) = 0;
};

class DriverPort {
 public:
  using Handle = void*;
  virtual ~DriverPort() = default;
  // The paths of the device interfaces of the class present now, in the system's order.
  virtual std::vector<std::string> DevicePaths(const Guid& interfaceClass) = 0;
  // A handle for overlapped I/O, or null with `error` set.
  virtual Handle Open(const std::string& path, uint32_t& error) = 0;
  virtual void Close(Handle handle) = 0;
  // Starts one I/O control. `in` and `out` may be the same buffer and must stay valid
  // until the request has completed. Null with `error` set when the request failed at once.
  virtual std::unique_ptr<PendingIo> Start(Handle handle, uint32_t code, const uint8_t* in, uint32_t inLength,
                                           uint8_t* out, uint32_t outLength, uint32_t& error) = 0;
  // Cancels the caller's requests in flight on the handle; they complete soon after.
  virtual void Cancel(Handle handle) = 0;
};

}  // namespace lrd::transport
