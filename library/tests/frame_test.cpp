// The device table right after load, and what every export does with a number that is
// not an open meter.
#include <cstring>

#include "fresh_library.h"

namespace {

using Frame = FreshLibrary;

TEST_F(Frame, LoadLeavesEverySlotNotOpenAndEveryEntryWithItsIndex) {
  auto& lib = lrd::lib::Lib();
  for (int i = 0; i < lrd::lib::kSlotCount; ++i) {
    EXPECT_EQ(lib.slots[i].Device, lrd::lib::NoDevice()) << "slot " << i;
    EXPECT_NE(lib.slots[i].Marker.load(), lrd::lib::kOpenMarker) << "slot " << i;
    EXPECT_EQ(lib.entries[i].DeviceIndex, i);
    EXPECT_EQ(lib.entries[i].DevicePath[0], '\0');
  }
  EXPECT_EQ(lib.BracketSuppressed.load(), 0);
  EXPECT_EQ(lib.InitCount, 0);
  EXPECT_EQ(lib.StatusMutex.load(), nullptr) << "nothing is created at load";
}

TEST_F(Frame, NumbersThatAreNotOpenMetersFailWithoutSideEffects) {
  std::vector<int32_t> numbers;
  for (int32_t n = 0; n < LRD_DEVICE_COUNT; ++n) numbers.push_back(n);
  for (int32_t n : {127, -1, 32768, -32768, 65535 + 1}) numbers.push_back(n);

  for (int32_t n : numbers) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lrdLibSendCommand(n, "dst"), LRD_FALSE);
    EXPECT_EQ(lrdLibCloseDriver(n), LRD_FALSE);

    DataPacket packets[4];
    std::memset(packets, 0x33, sizeof packets);
    int16_t count = 4;
    EXPECT_EQ(lrdLibGetData(n, packets, &count), LRD_FALSE);
    EXPECT_EQ(count, 4) << "count must be left as the caller had it";

    int16_t queued = 1234;
    EXPECT_EQ(lrdLibGetDataCount(n, &queued), LRD_FALSE);
    EXPECT_EQ(queued, 1234);

    char text[32] = "untouched";
    int16_t length = 31;
    EXPECT_EQ(lrdLibGetString(n, text, &length), LRD_FALSE);
    EXPECT_EQ(length, 31);
    EXPECT_STREQ(text, "untouched");
  }
  for (int32_t n : {127, -1, -32768}) EXPECT_EQ(lrdLibOpenDriver(n), -1) << n;
  auto& lib = lrd::lib::Lib();
  for (const auto& slot : lib.slots) EXPECT_EQ(slot.Device, lrd::lib::NoDevice());
  EXPECT_TRUE(bench.Wire().empty()) << "no export may reach the transport for these numbers";
}

}  // namespace
