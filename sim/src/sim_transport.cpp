// The transport seam served by the bench: device objects that open bench devices by
// position and log every operation.
#include <cstring>

#include "../../library/platform/clock.h"
#include "bus.h"

namespace lrdsim::detail {

namespace plat = lrd::platform;
namespace tr = lrd::transport;

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// block matters: 34 12 gives 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offset of the data within a control block; a shorter block cannot hold the setup and status
// fields.
constexpr uint32_t kHeaderSize = 38;

// One direction of bulk traffic, chosen by bit 0x80 of the address, which marks IN endpoints in
// USB. It shares ownership of the bus and the device, so both outlive the endpoint.
class SimBulkEndpoint : public tr::BulkEndpoint {
 public:
  SimBulkEndpoint(std::shared_ptr<Bus> bus, std::shared_ptr<SimDevice> device, uint8_t address)
      : bus_(std::move(bus)), device_(std::move(device)), address_(address) {}

  // On entry length is the number of bytes asked for, on return the number moved. A write succeeds
  // when the device reports no error, while a read returns its own result.
  bool XferData(uint8_t* buffer, int32_t& length, uint32_t timeoutMs) override {
    WireEvent e;
    e.device = device_->id();
    e.endpoint = address_;
    e.requested = length;
    uint32_t error = plat::kErrorSuccess;
    bool ok;
    if (address_ & 0x80) {
      e.kind = WireKind::kBulkIn;
      ok = device_->BulkIn(buffer, length, timeoutMs, error);
      // A failed read logs no data, whatever length it leaves behind.
      e.data.assign(buffer, buffer + (ok ? length : 0));
    } else {
      e.kind = WireKind::kBulkOut;
      int32_t taken = device_->BulkOut(buffer, length, error);
      ok = error == plat::kErrorSuccess;
      e.data.assign(buffer, buffer + taken);
      length = taken;
    }
    BytesTransferred = static_cast<uint32_t>(length);
    e.ok = ok;
    e.error = error;
    e.timeMs = lrd::clock::NowMs();
    bus_->Log(std::move(e));
    // Set on success as well, so an error from an earlier transfer does not linger, and set last,
    // so the calls above cannot replace it.
    plat::SetLastError(error);
    return ok;
  }

  bool Abort() override {
    device_->Abort(address_);
    WireEvent e;
    e.device = device_->id();
    e.kind = WireKind::kAbort;
    e.endpoint = address_;
    e.timeMs = lrd::clock::NowMs();
    bus_->Log(std::move(e));
    return true;
  }

  uint8_t Address() const override { return address_; }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<SimDevice> device_;
  uint8_t address_;
};

// Carries control transfers in one block that holds the setup packet, the status fields and the
// data, and is used for both the request and the answer.
class SimControlEndpoint : public tr::ControlEndpoint {
 public:
  SimControlEndpoint(std::shared_ptr<Bus> bus, std::shared_ptr<SimDevice> device)
      : bus_(std::move(bus)), device_(std::move(device)) {}

  bool IoControl(uint32_t code, uint8_t* block, uint32_t inLength, uint32_t outLength,
                 uint32_t* returned) override {
    if (returned) *returned = 0;
    // Refused blocks return before anything is logged. The size check also keeps the subtraction
    // for room below from wrapping.
    if (code != tr::kIoctlSendControlTransfer || block == nullptr || inLength < kHeaderSize ||
        outLength < kHeaderSize) {
      plat::SetLastError(plat::kErrorInvalidParameter);
      return false;
    }
    Setup setup{block[0], block[1], Le16(block + 2), Le16(block + 4), Le16(block + 6)};
    // The data must fit both the input and the output size. With 47 bytes each way and a wLength
    // of 64, room is 9 and the device is offered 9 bytes.
    uint32_t room = std::min(inLength, outLength) - kHeaderSize;
    uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(setup.wLength, room));
    uint8_t* data = block + kHeaderSize;

    WireEvent e = ControlEvent(device_->id(), setup);
    // Copied before the transfer, because the device's data and the status words overwrite the
    // same block.
    e.block.assign(block, block + inLength);
    e.requested = static_cast<int32_t>(inLength);

    bool ok = device_->Control(setup, data, length);
    PutLe32(block + 14, ok ? 0 : 0xC0000001u);  // NT status
    PutLe32(block + 18, ok ? 0 : 0xC0000004u);  // USBD status: stall
    if (setup.bmRequestType & 0x80) e.data.assign(data, data + (ok ? length : 0));
    e.ok = ok;
    e.timeMs = lrd::clock::NowMs();
    bus_->Log(std::move(e));
    // A stalled request still reports the header, since its status fields have been filled in.
    if (returned) *returned = kHeaderSize + (ok ? length : 0);
    if (!ok) plat::SetLastError(plat::kErrorGenFailure);
    return ok;
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<SimDevice> device_;
};

// A handle on one bench device. Open copies the path, serial number and descriptor, so the getters
// answer from those copies until Close or the next Open.
class SimUsbDevice : public tr::UsbDevice {
 public:
  explicit SimUsbDevice(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~SimUsbDevice() override { Close(); }

  // Closes first, so a failed Open leaves the handle closed, not on its former device. The attempt
  // is logged either way, with device -1 when the position is empty.
  bool Open(uint8_t n) override {
    Close();
    auto device = bus_->At(n);
    WireEvent e;
    e.kind = WireKind::kOpen;
    e.endpoint = n;
    e.timeMs = lrd::clock::NowMs();
    bool ok = device && device->present() && !device->openFails;
    e.device = device ? device->id() : -1;
    e.ok = ok;
    bus_->Log(std::move(e));
    if (!ok) return false;
    device_ = device;
    path_ = device->path();
    serial_ = device->serial().substr(0, 256);
    descriptor_ = device->descriptor();
    control_ = std::make_unique<SimControlEndpoint>(bus_, device);
    // A meter configured without a bulk endpoint leaves the pointer null, and BulkInEndPt or
    // BulkOutEndPt then returns null.
    if (device->hasBulkIn())
      in_ = std::make_unique<SimBulkEndpoint>(bus_, device, LRD_METER_EP_BULK_IN);
    if (device->hasBulkOut())
      out_ = std::make_unique<SimBulkEndpoint>(bus_, device, LRD_METER_EP_BULK_OUT);
    return true;
  }

  // Destroys the endpoints, so pointers obtained from the getters are invalid afterwards. Calling
  // it on a closed handle does no harm.
  void Close() override {
    in_.reset();
    out_.reset();
    control_.reset();
    device_.reset();
    path_.clear();
    serial_.clear();
    descriptor_ = {};
  }

  uint8_t DeviceCount() override {
    int count = bus_->Count();
    WireEvent e;
    e.kind = WireKind::kDeviceCount;
    e.requested = count;
    e.timeMs = lrd::clock::NowMs();
    bus_->Log(std::move(e));
    // The log keeps the true count; the clamp stops 300 devices from wrapping to 44 in eight bits.
    return static_cast<uint8_t>(std::min(count, 255));
  }

  bool IsOpen() const override { return device_ != nullptr; }

  bool GetDeviceDescriptor(tr::DeviceDescriptor* out) override {
    if (!device_ || out == nullptr) return false;
    *out = descriptor_;
    return true;
  }
  tr::BulkEndpoint* BulkInEndPt() override { return in_.get(); }
  tr::BulkEndpoint* BulkOutEndPt() override { return out_.get(); }
  tr::ControlEndpoint* ControlEndPt() override { return control_.get(); }
  std::u16string SerialNumber() override { return serial_; }
  std::string DevPath() override { return path_; }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<SimDevice> device_;
  std::string path_;
  std::u16string serial_;
  tr::DeviceDescriptor descriptor_{};
  std::unique_ptr<SimBulkEndpoint> in_, out_;
  std::unique_ptr<SimControlEndpoint> control_;
};

bool SameGuid(const tr::Guid& a, const tr::Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class SimFactory : public tr::Factory {
 public:
  explicit SimFactory(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  std::unique_ptr<tr::UsbDevice> Create(const tr::Guid& interfaceClass, bool openAtOnce) override {
    if (!SameGuid(interfaceClass, tr::kDriverInterfaceClass)) return nullptr;
    auto device = std::make_unique<SimUsbDevice>(bus_);
    // The result is not passed on: with nothing at position 0 the caller still gets a handle, and
    // IsOpen() tells the difference.
    if (openAtOnce) device->Open(0);
    return device;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::unique_ptr<tr::Factory> MakeFactory(std::shared_ptr<Bus> bus) {
  return std::make_unique<SimFactory>(std::move(bus));
}

}  // namespace lrdsim::detail
