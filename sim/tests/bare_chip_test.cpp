// The bare chip as the loader driver's download drives it through the bus driver.
#include <gtest/gtest.h>

#include "library/platform/clock.h"
#include "library/platform/platform.h"
#include "library/transport/transport.h"
#include "lrdsim/bench.h"

namespace {

using lrdsim::Bench;
using Image = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// An image is a list of address and byte runs. kMain has runs on both sides of the 0x1B3F
// boundary, so loading it takes both write requests.
const Image kLoader = {{0x0000, {0x02, 0x01, 0x00}}, {0x0100, {0x75, 0x81, 0x30, 0x22}}};
const Image kMain = {{0x0000, {0x02, 0x04, 0x00}}, {0x0400, {0x90, 0x7F, 0x92}}, {0x1B3D, {1, 2, 3}},
                     {0x2000, {0xAA, 0xBB}}};

// Plugs a fresh bare chip for each test; the serial memory given in becomes is what the later
// meter reports.
class Chip : public ::testing::Test {
 protected:
  void SetUp() override {
    chip = bench.PlugBareChip({.loaderImage = kLoader, .mainImage = kMain,
                               .becomes = {.serialMemory = {'C', 'H', 'I', 'P', '0', '0', '0', '0', '1'}}});
  }
  bool Write(uint8_t request, uint16_t address, std::vector<uint8_t> data) {
    return bench.BareChipControl(chip, 0x40, request, address, 0, data.data(), static_cast<uint16_t>(data.size()));
  }
  // Tests write 1 before loading internal memory and 0 to let the program run; both addresses must
  // accept the value.
  void Reset(uint8_t value) {
    EXPECT_TRUE(Write(0xA0, 0x7F92, {value}));
    EXPECT_TRUE(Write(0xA0, 0xE600, {value}));
  }
  void Load(const Image& image, bool external) {
    for (auto& [address, bytes] : image) {
      // Picks the runs for one side per call: from kMain, 0x2000 goes out with 0xA3, while 0x1B3D,
      // whose three bytes end exactly at 0x1B3F, goes with 0xA0.
      if ((address > 0x1B3F) == external) {
        EXPECT_TRUE(Write(external ? 0xA3 : 0xA0, address, bytes)) << address;
      }
    }
  }
  Bench bench;
  lrdsim::DeviceId chip = -1;
};

// The external part is written while the loader runs, the internal part after the chip is halted
// again, since it overwrites the loader at 0x0000.
TEST_F(Chip, TheDownloadSequenceTurnsTheChipIntoTheMeter) {
  auto counter = lrd::transport::CreateDevice(lrd::transport::kDriverInterfaceClass, false);
  EXPECT_EQ(counter->DeviceCount(), 0) << "a bare chip is no device of the meter driver's class";
  Reset(1);
  Load(kLoader, false);
  Reset(0);
  Load(kMain, true);  // the loader program serves the external writes
  Reset(1);
  Load(kMain, false);
  Reset(0);
  EXPECT_TRUE(bench.BareChipPresent(chip));
  EXPECT_EQ(bench.MeterFromChip(chip), -1) << "the main image waits before it reconnects";
  lrd::platform::Sleep(1600);
  EXPECT_FALSE(bench.BareChipPresent(chip));
  auto meter = bench.MeterFromChip(chip);
  ASSERT_NE(meter, -1);
  EXPECT_EQ(counter->DeviceCount(), 1);
  ASSERT_TRUE(counter->Open(0));
  EXPECT_EQ(counter->SerialNumber(), u"CHIP00001");
  lrd::transport::DeviceDescriptor d{};
  counter->GetDeviceDescriptor(&d);
  EXPECT_EQ(d.idVendor, LRD_METER_VENDOR_ID);
}

TEST_F(Chip, WhatTheChipRefuses) {
  EXPECT_FALSE(Write(0xA3, 0x2000, {1})) << "no loader program runs";
  // The second byte would land at 0x1B40, one past the boundary; the single byte below is
  // accepted.
  EXPECT_FALSE(Write(0xA0, 0x1B3F, {1, 2})) << "the core reaches internal memory only";
  EXPECT_TRUE(Write(0xA0, 0x1B3F, {1}));
  EXPECT_FALSE(Write(0x99, 0x0000, {1}));
  Reset(0);  // released with nothing recognisable in memory: nothing serves 0xA3
  EXPECT_FALSE(Write(0xA3, 0x2000, {1}));
  lrd::platform::Sleep(2000);
  EXPECT_TRUE(bench.BareChipPresent(chip));
  EXPECT_EQ(bench.MeterFromChip(chip), -1);
}

}  // namespace
