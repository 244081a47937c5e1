// The loader driver on the virtual bench: the driver's own C, built against the test
// kernel, whose bus driver hands every transfer to a bare chip on the bench. What the PnP
// manager would do for one chip: add the device, start it (the download), and remove it
// once the chip has left the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lrdsim/bench.h"

extern "C" {
#include "image_record.h"
}

namespace lrd::demo {

using BenchImage = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// A driver table as the bench's bare chip recognises an image: the data records, in order.
BenchImage ToBenchImage(const ImageRecord* table);

// A bare chip that becomes a meter with `meter` once it runs the driver's main image.
lrdsim::BareChipConfig BareChipWithDriverImages(const lrdsim::MeterConfig& meter, int port = -1);

struct DownloadReport {
  bool started = false;          // the start request completed with success
  size_t transfers = 0;          // vendor requests the driver sent
  size_t failed = 0;             // of them, those the chip refused
  size_t cpuResets = 0;          // writes to the CPU control register (both families)
  size_t imageRecords = 0;       // record writes
  size_t externalRecords = 0;    // of them, by request 0xA3
};

// Runs the driver's AddDevice and start request for `chip` (one chip at a time: the test
// kernel has one lower device), then its remove request. The chip goes on by itself.
DownloadReport LoadFirmware(lrdsim::Bench& bench, lrdsim::DeviceId chip);

}  // namespace lrd::demo
