/*
 * Stands in for a USB meter by answering bulk-IN transfers from a queue of byte chunks. The
 * factory creates a device, the device hands out its endpoints while open, and the IN endpoint
 * passes each transfer to the one process-wide pipe. Because the queue lives outside the device,
 * closing or reopening does not rewind it; only a new load replaces the chunks and resets the
 * counters.
 */
#include "chunk_transport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "library/meter_identity.h"
#include "library/platform/platform.h"

namespace lrd::fuzz {

namespace tr = lrd::transport;
namespace plat = lrd::platform;

void ChunkPipe::Load(std::vector<std::vector<uint8_t>> chunks) {
  chunks_.assign(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  reads_ = 0;
  largestRequest_ = 0;
}

// Counts refused and empty reads too, and notes the requested length before it is overwritten with
// the length delivered. With a 10-byte chunk and reads of 8, the first read returns 8 bytes and
// the second returns 2, never joined with the next chunk.
bool ChunkPipe::Read(uint8_t* buffer, int32_t& length, uint32_t timeoutMs) {
  ++reads_;
  largestRequest_ = std::max(largestRequest_, length);
  if (length <= 0) {
    length = 0;
    plat::SetLastError(plat::kErrorInvalidParameter);
    return false;
  }
  // An empty entry is used up by one timed-out read, while an exhausted queue times out on every
  // further read.
  if (chunks_.empty() || chunks_.front().empty()) {
    if (!chunks_.empty()) chunks_.pop_front();
    length = 0;
    // A silent meter costs the whole wait limit; on the virtual clock that is free.
    plat::Sleep(timeoutMs);
    // Set after the sleep, so a timeout shows as false with a success code, distinct from the
    // invalid-parameter refusal above.
    plat::SetLastError(plat::kErrorSuccess);
    return false;
  }
  std::vector<uint8_t>& front = chunks_.front();
  const size_t taken = std::min(front.size(), static_cast<size_t>(length));
  std::memcpy(buffer, front.data(), taken);
  if (taken == front.size()) {
    chunks_.pop_front();
  } else {
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  length = static_cast<int32_t>(taken);
  plat::SetLastError(plat::kErrorSuccess);
  return true;
}

ChunkPipe& Pipe() {
  static ChunkPipe pipe;
  return pipe;
}

namespace {

class InEndpoint : public tr::BulkEndpoint {
 public:
  bool XferData(uint8_t* buffer, int32_t& length, uint32_t timeoutMs) override {
    bool ok = Pipe().Read(buffer, length, timeoutMs);
    // Read has already replaced length with the delivered count, which is 0 on failure.
    BytesTransferred = static_cast<uint32_t>(length);
    return ok;
  }
  bool Abort() override { return true; }
  uint8_t Address() const override { return LRD_METER_EP_BULK_IN; }
};

class OutEndpoint : public tr::BulkEndpoint {
 public:
  bool XferData(uint8_t*, int32_t& length, uint32_t) override {
    BytesTransferred = static_cast<uint32_t>(length);
    plat::SetLastError(plat::kErrorSuccess);
    return true;
  }
  bool Abort() override { return true; }
  uint8_t Address() const override { return LRD_METER_EP_BULK_OUT; }
};

class AcceptingControl : public tr::ControlEndpoint {
 public:
  bool IoControl(uint32_t, uint8_t*, uint32_t inLength, uint32_t, uint32_t* returned) override {
    if (returned) *returned = inLength;
    return true;
  }
};

class ChunkDevice : public tr::UsbDevice {
 public:
  // Only device 0 exists; asking for another number also leaves an open device closed.
  bool Open(uint8_t n) override {
    open_ = n == 0;
    return open_;
  }
  void Close() override { open_ = false; }
  uint8_t DeviceCount() override { return 1; }
  bool IsOpen() const override { return open_; }
  bool GetDeviceDescriptor(tr::DeviceDescriptor* out) override {
    if (!open_ || out == nullptr) return false;
    *out = {18, 1, 0x0200, 0xFF, 0, 0, 64, LRD_METER_VENDOR_ID, LRD_METER_PRODUCT_ID, LRD_METER_DEVICE_RELEASE,
            1, 2, 3, 1};
    return true;
  }
  // Endpoints are members of the device, so these pointers must not outlive it.
  tr::BulkEndpoint* BulkInEndPt() override { return open_ ? &in_ : nullptr; }
  tr::BulkEndpoint* BulkOutEndPt() override { return open_ ? &out_ : nullptr; }
  tr::ControlEndpoint* ControlEndPt() override { return open_ ? &control_ : nullptr; }
  std::u16string SerialNumber() override { return open_ ? u"FUZZ00001" : u""; }
  std::string DevPath() override { return open_ ? "fuzz-meter-0" : ""; }

 private:
  bool open_ = false;
  InEndpoint in_;
  OutEndpoint out_;
  AcceptingControl control_;
};

class ChunkFactory : public tr::Factory {
 public:
  // Any other interface class gets null.
  std::unique_ptr<tr::UsbDevice> Create(const tr::Guid& interfaceClass, bool openAtOnce) override {
    if (std::memcmp(&interfaceClass, &tr::kDriverInterfaceClass, sizeof interfaceClass) != 0) return nullptr;
    auto device = std::make_unique<ChunkDevice>();
    if (openAtOnce) device->Open(0);
    return device;
  }
};

}  // namespace

void InstallChunkTransport() {
  // Static, so the installed pointer stays valid after this call returns.
  static ChunkFactory factory;
  tr::InstallFactory(&factory);
}

}  // namespace lrd::fuzz
