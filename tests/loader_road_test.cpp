// A bare chip is plugged in; the loader driver's start, through the test kernel whose bus
// driver hands the transfers to the bench chip, downloads the firmware; the chip comes back
// as a meter, and the library's meter watch reports its arrival.
#include <gtest/gtest.h>

#include "firmware_images.h"
#include "library/lrdlib.h"
#include "library/platform/platform.h"
#include "library/src/state.h"
#include "loader.h"
#include "lrdsim/bench.h"
#include "test_kernel.h"

namespace {

using Image = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

Image ToBench(const ImageRecord* table) {
  Image image;
  for (const ImageRecord* r = table; r->Type == 0; ++r) image.emplace_back(r->Address, std::vector<uint8_t>(r->Data, r->Data + r->Length));
  return image;
}

struct Bus {
  lrdsim::Bench* bench;
  lrdsim::DeviceId chip;
};

// The USB bus driver below the loader: every URB becomes a control transfer on the chip.
TkAnswer HandToChip(PIRP, const TkRecord* record, size_t, void* context) {
  auto* bus = static_cast<Bus*>(context);
  if (!record->HasUrb) return {TK_COMPLETE, STATUS_SUCCESS, 0};
  const auto& urb = record->Urb;
  bool ok = bus->bench->BareChipControl(bus->chip, 0x40, urb.Request, urb.Value, urb.Index, record->Data,
                                        static_cast<uint16_t>(urb.TransferBufferLength));
  return {TK_COMPLETE, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0};
}

TEST(LoaderRoad, ABareChipBecomesAMeterThatTheWatchReports) {
  lrd::lib::ProcessAttach();
  lrdsim::Bench bench;
  Bus bus{&bench, bench.PlugBareChip({.loaderImage = ToBench(LoaderFirmware.Loader),
                                      .mainImage = ToBench(LoaderFirmware.Main),
                                      .becomes = {.serialMemory = {'R', 'O', 'A', 'D', '0', '0', '0', '0', '1'}}})};
  lrdLibInit();

  tk_reset();
  DRIVER_OBJECT driver{};
  DRIVER_EXTENSION extension{};
  driver.DriverExtension = &extension;
  ASSERT_EQ(DriverEntry(&driver, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(extension.AddDevice(&driver, tk_lower_device()), STATUS_SUCCESS);
  PDEVICE_OBJECT device = tk_lower_device()->AttachedDevice;
  tk_set_policy(&HandToChip, &bus);

  PIRP start = tk_new_irp(device->StackSize);
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(start);
  s->MajorFunction = IRP_MJ_PNP;
  s->MinorFunction = IRP_MN_START_DEVICE;
  EXPECT_EQ(IofCallDriver(device, start), STATUS_SUCCESS);
  tk_free_irp(start);
  tk_set_policy(nullptr, nullptr);

  size_t resets = 0, external = 0, records = 0;
  for (auto& e : bench.Wire(bus.chip)) {
    EXPECT_TRUE(e.ok) << "the chip took every transfer";
    if (e.wValue == 0x7F92 || e.wValue == 0xE600) {
      ++resets;
    } else {
      ++records;
      external += e.bRequest == 0xA3;
    }
  }
  EXPECT_EQ(resets, 12u) << "six resets, two registers each";
  EXPECT_EQ(records, ToBench(LoaderFirmware.Loader).size() + ToBench(LoaderFirmware.Main).size());
  EXPECT_EQ(external, 0u) << "no record of these images lies above the internal limit";

  lrd::platform::Sleep(3000);  // the main image reconnects after 1500 ms; the watch counts every 500 ms
  EXPECT_FALSE(bench.BareChipPresent(bus.chip));
  StatusChange list[LRD_STATUS_LIST_CAPACITY];
  ASSERT_EQ(lrdLibGetStatusChangeList(list), LRD_TRUE);
  EXPECT_EQ(list[0].Attached, 1);
  EXPECT_EQ(list[1].DeviceNumber, -1);
  ASSERT_EQ(lrdLibOpenDriver(list[0].DeviceNumber), list[0].DeviceNumber);
  char serial[16];
  int16_t length = 50;
  lrdLibGetSerialNumber(list[0].DeviceNumber, serial, &length);
  EXPECT_STREQ(serial, "ROAD00001");
  lrdLibDeInit();
}

}  // namespace
