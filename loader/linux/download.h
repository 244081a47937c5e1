// The driver's download run on one opened chip through libusb's side of the vendor-write
// seam (ezusb_download.h), and what it did, step by step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ezusb_download.h"
#include "usb_bus.h"

namespace lrd::loader {

// One vendor write as it went out, and how it ended.
struct Write {
  EzusbStep step = EZUSB_STEP_HOLD;
  uint8_t request = 0;
  uint16_t value = 0;  // the 8051 address
  uint16_t length = 0;
  UsbStatus status = UsbStatus::kOk;
};

// Runs the download's six steps on `device`, each transfer bounded by
// LOADER_TRANSFER_TIMEOUT_MS, and returns every write in order. Like the driver, it goes
// on after a failure; the outcome is judged afterwards.
std::vector<Write> RunDownload(UsbDevice& device);

// What one step did.
struct StepOutcome {
  EzusbStep step = EZUSB_STEP_HOLD;
  // The image steps: the table's data records, and those the chip took.
  size_t tableRecords = 0;
  size_t records = 0;
  size_t bytes = 0;
  size_t byFirmwareLoad = 0;  // of the records, by request 0xA0
  size_t byExternalLoad = 0;  // by 0xA3
  std::vector<Write> failedRecords;
  // CPU resets in the step (an image step holds the 8051 once itself), and those that
  // neither family's register took: a chip of one family may refuse the other's.
  size_t resets = 0;
  std::vector<std::pair<Write, Write>> refusedResets;
  bool Ok() const { return records == tableRecords && failedRecords.empty() && refusedResets.empty(); }
};

struct DownloadOutcome {
  std::vector<StepOutcome> steps;  // EZUSB_STEP_COUNT of them, in order
  size_t transfers = 0;
  bool Ok() const;
  size_t Records() const;
  size_t Bytes() const;
  size_t Resets() const;
};

DownloadOutcome Judge(const std::vector<Write>& writes);

// One line per step, "<place>: <step>: ...", and a closing line: to `out` when the chip
// took everything, else the closing line to `err`.
void Report(const std::string& place, const DownloadOutcome& outcome, std::ostream& out, std::ostream& err);

}  // namespace lrd::loader
