#include "bench_loader.h"

#include "firmware_images.h"
#include "loader.h"
#include "test_kernel.h"

namespace lrd::demo {
namespace {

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

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor) {
  PIRP irp = tk_new_irp(device->StackSize);
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = IRP_MJ_PNP;
  s->MinorFunction = minor;
  NTSTATUS status = IofCallDriver(device, irp);
  tk_free_irp(irp);
  return status;
}

}  // namespace

BenchImage ToBenchImage(const ImageRecord* table) {
  BenchImage image;
  for (const ImageRecord* r = table; r->Type == IMAGE_RECORD_DATA; ++r) {
    image.emplace_back(r->Address, std::vector<uint8_t>(r->Data, r->Data + r->Length));
  }
  return image;
}

lrdsim::BareChipConfig BareChipWithDriverImages(const lrdsim::MeterConfig& meter, int port) {
  lrdsim::BareChipConfig config;
  config.port = port;
  config.loaderImage = ToBenchImage(LoaderFirmware.Loader);
  config.mainImage = ToBenchImage(LoaderFirmware.Main);
  config.becomes = meter;
  return config;
}

DownloadReport LoadFirmware(lrdsim::Bench& bench, lrdsim::DeviceId chip) {
  DownloadReport report;
  size_t wireBefore = bench.Wire(chip).size();
  tk_reset();
  DRIVER_OBJECT driver{};
  DRIVER_EXTENSION extension{};
  driver.DriverExtension = &extension;
  if (DriverEntry(&driver, nullptr) != STATUS_SUCCESS) return report;
  if (extension.AddDevice(&driver, tk_lower_device()) != STATUS_SUCCESS) return report;
  PDEVICE_OBJECT device = tk_lower_device()->AttachedDevice;
  Bus bus{&bench, chip};
  tk_set_policy(&HandToChip, &bus);
  report.started = SendPnp(device, IRP_MN_START_DEVICE) == STATUS_SUCCESS;
  tk_set_policy(nullptr, nullptr);
  SendPnp(device, IRP_MN_REMOVE_DEVICE);

  auto wire = bench.Wire(chip);
  for (size_t i = wireBefore; i < wire.size(); ++i) {
    const auto& e = wire[i];
    ++report.transfers;
    if (!e.ok) ++report.failed;
    if (e.wValue == EZUSB_CPUCS_FIRST_FAMILY || e.wValue == EZUSB_CPUCS_SECOND_FAMILY) {
      ++report.cpuResets;
    } else {
      ++report.imageRecords;
      if (e.bRequest == EZUSB_EXTERNAL_LOAD) ++report.externalRecords;
    }
  }
  return report;
}

}  // namespace lrd::demo
