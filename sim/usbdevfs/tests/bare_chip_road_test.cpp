// A bare chip through libusb: its default firmware's identity, the load requests on its
// default pipe, and a download after which it comes back on its port as a meter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../../library/platform/clock.h"
#include "libusb_support.h"
#include "lrdsim/usb_testbed.h"

namespace lrdsim {
namespace {

using usbtest::Context;
using usbtest::Handle;

constexpr uint16_t kCpuControl = 0x7F92;
constexpr uint8_t kFirmwareLoad = 0xA0;
constexpr uint8_t kExternalLoad = 0xA3;

using Image = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// Small stand-ins for the two 8051 programs: the bench knows an image by its bytes alone.
const Image kLoader = {{0x0000, {0x02, 0x00, 0x40}}, {0x0040, {0x75, 0x81, 0x30, 0x12, 0x01, 0x00, 0x80, 0xFE}}};
Image MainImage() {
  std::vector<uint8_t> external(1000);
  for (size_t i = 0; i < external.size(); ++i) external[i] = static_cast<uint8_t>(i * 7 + 3);
  return {{0x0000, {0x02, 0x01, 0x00}}, {0x0100, {0xE4, 0xF5, 0x90, 0x80, 0xFE}}, {0x2000, external}};
}

int Load(Handle& h, uint8_t request, uint16_t address, const std::vector<uint8_t>& bytes) {
  return libusb_control_transfer(h.get(), 0x40, request, address, 0, const_cast<uint8_t*>(bytes.data()),
                                 static_cast<uint16_t>(bytes.size()), 1000);
}

class BareChipRoadTest : public ::testing::Test {
 protected:
  Bench bench{Bench::Attach::kDetached};
  UsbTestbed testbed{bench};
};

TEST_F(BareChipRoadTest, TheChipShowsItsOwnIdentityAndTakesLoadRequests) {
  DeviceId chip = bench.PlugBareChip({.vendorId = 0x1209, .productId = 0x0002, .port = 2});
  testbed.Sync();
  Context context;
  Handle h(context.get(), "1-2");
  ASSERT_TRUE(h);
  unsigned char device[18] = {};
  ASSERT_EQ(libusb_get_descriptor(h.get(), LIBUSB_DT_DEVICE, 0, device, sizeof device), 18);
  EXPECT_EQ(device[8] | device[9] << 8, 0x1209);
  EXPECT_EQ(device[10] | device[11] << 8, 0x0002);
  unsigned char text[8];
  EXPECT_LT(libusb_get_string_descriptor(h.get(), 1, 0x0409, text, sizeof text), 0);  // no strings

  struct Case {
    const char* what;
    uint8_t request;
    uint16_t address;
    int expected;
  };
  for (const Case& c : {Case{"hold the CPU", kFirmwareLoad, kCpuControl, 1},
                        Case{"internal memory", kFirmwareLoad, 0x1000, 1},
                        Case{"beyond internal memory", kFirmwareLoad, 0x2000, LIBUSB_ERROR_PIPE},
                        Case{"external memory without a loader", kExternalLoad, 0x2000, LIBUSB_ERROR_PIPE},
                        Case{"the other family's CPU register", kFirmwareLoad, 0xE600, 1}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(h, c.request, c.address, {1}), c.expected);
  }
  // What reached the chip's core is in the wire log once each.
  EXPECT_EQ(bench.Wire(chip).size(), 5u + 2u /* descriptor requests */ + 1u /* open */);
}

TEST_F(BareChipRoadTest, ADownloadTurnsTheChipIntoAMeterOnTheSamePort) {
  MeterConfig meter;
  meter.serialMemory = {'C', 'H', 'I', 'P', '0', '0', '0', '0', '7'};
  DeviceId chip = bench.PlugBareChip({.port = 2, .loaderImage = kLoader, .mainImage = MainImage(), .becomes = meter});
  testbed.Sync();
  ASSERT_EQ(testbed.PortPathOf(chip), "1-2");

  uint64_t released = 0;
  {
    Context context;
    Handle h(context.get(), "1-2");
    ASSERT_TRUE(h);
    const Image main = MainImage();
    ASSERT_EQ(Load(h, kFirmwareLoad, kCpuControl, {1}), 1);
    for (const auto& [address, bytes] : kLoader) ASSERT_EQ(Load(h, kFirmwareLoad, address, bytes), int(bytes.size()));
    ASSERT_EQ(Load(h, kFirmwareLoad, kCpuControl, {0}), 1);  // the loader runs
    for (const auto& [address, bytes] : main) {
      if (address > 0x1B3F) {
        ASSERT_EQ(Load(h, kExternalLoad, address, bytes), int(bytes.size()));
      }
    }
    ASSERT_EQ(Load(h, kFirmwareLoad, kCpuControl, {1}), 1);
    for (const auto& [address, bytes] : main) {
      if (address <= 0x1B3F) {
        ASSERT_EQ(Load(h, kFirmwareLoad, address, bytes), int(bytes.size()));
      }
    }
    ASSERT_EQ(Load(h, kFirmwareLoad, kCpuControl, {0}), 1);  // the main image runs
    released = lrd::clock::NowMs();

    // The image leaves the bus 1500 ms after it started, on the process clock.
    for (uint64_t now = lrd::clock::NowMs(); now < released + 1500; now = lrd::clock::NowMs()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(released + 1500 - now));
    }
    ASSERT_GE(bench.MeterFromChip(chip), 0);
    // The chip has left the bus: its node, still open, answers no more.
    EXPECT_EQ(Load(h, kFirmwareLoad, kCpuControl, {1}), LIBUSB_ERROR_NO_DEVICE);
  }

  const DeviceId back = bench.MeterFromChip(chip);
  testbed.Sync();
  EXPECT_EQ(testbed.Mirrored(), 1);
  EXPECT_EQ(testbed.PortPathOf(chip), "");
  EXPECT_EQ(testbed.PortPathOf(back), "1-2");
  Context context;
  auto listed = usbtest::ListDevices(context.get());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].portPath, "1-2");
  EXPECT_EQ(listed[0].vendorId, LRD_METER_VENDOR_ID);
  EXPECT_EQ(listed[0].productId, LRD_METER_PRODUCT_ID);
  Handle h(context.get(), "1-2");
  ASSERT_TRUE(h);
  unsigned char serial[32] = {};
  EXPECT_GT(libusb_get_string_descriptor_ascii(h.get(), 2, serial, sizeof serial), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(serial), "CHIP00007");
}

}  // namespace
}  // namespace lrdsim
