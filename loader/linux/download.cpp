/*
 * Runs the firmware download on one opened chip and turns the log of its transfers into a verdict
 * and a printed report. The download routine calls back through a small table of function
 * pointers; the object behind it sends each write to the device and logs it with its step and
 * status. The log is judged afterwards without the device: writes are sorted by step into image
 * records and CPU resets, then compared with the image tables. The report is made from that
 * judgement alone.
 */
#include "download.h"

#include <cstdio>

#include "firmware_images.h"
#include "library/meter_identity.h"

namespace lrd::loader {
namespace {

// What the seam hands back for a failed transfer; the sequence only looks at the sign.
constexpr EzusbStatus kTransferFailed = -1;

// Joins the C callbacks to the device and keeps the log. The seam carries a pointer to this
// object, so the object must stay in place for as long as the seam is in use.
class Writer {
 public:
  explicit Writer(UsbDevice& device) : device_(device) {}

  EzusbWriter Seam() {
    EzusbWriter seam{};
    seam.Context = this;
    seam.Write = &Writer::WriteOne;
    seam.Step = &Writer::BeginStep;
    return seam;
  }
  // Moves the log out, so it is to be called once, after the download has returned.
  std::vector<Write> Take() { return std::move(writes_); }

 private:
  // Called from C: nothing may be thrown through it.
  static EzusbStatus WriteOne(void* context, void*, uint8_t request, uint16_t value, const void* data,
                              uint32_t length) noexcept {
    auto* self = static_cast<Writer*>(context);
    Write w{self->step_, request, value, static_cast<uint16_t>(length), UsbStatus::kOk};
    w.status = self->device_.ControlOut(EZUSB_REQUEST_TYPE, request, value, 0, static_cast<const uint8_t*>(data),
                                        w.length, LOADER_TRANSFER_TIMEOUT_MS);
    // Failed writes are logged as well, since the verdict rests on them. Should the log run out of
    // memory here, noexcept ends the program instead of letting the exception unwind through the C
    // caller.
    self->writes_.push_back(w);
    return w.status == UsbStatus::kOk ? EZUSB_SUCCESS : kTransferFailed;
  }
  // A write does not say which step it belongs to, so the step is remembered here and stamped on
  // the writes that follow, until the next step begins.
  static void BeginStep(void* context, EzusbStep step) noexcept { static_cast<Writer*>(context)->step_ = step; }

  UsbDevice& device_;
  EzusbStep step_ = EZUSB_STEP_HOLD;
  std::vector<Write> writes_;
};

// Tells a CPU reset from an image record by request, length and address together. A longer write
// to the same address, or one byte elsewhere, counts as a record. The byte itself is not logged,
// so hold and release look the same here.
bool IsRegister(const Write& w) {
  return w.request == EZUSB_FIRMWARE_LOAD && w.length == 1 &&
         (w.value == EZUSB_CPUCS_FIRST_FAMILY || w.value == EZUSB_CPUCS_SECOND_FAMILY);
}

// Stops at the first record of another type, so a table must end with one that is not data.
size_t DataRecords(const ImageRecord* table) {
  size_t n = 0;
  while (table[n].Type == IMAGE_RECORD_DATA) ++n;
  return n;
}

const char* StepName(EzusbStep step) {
  switch (step) {
    case EZUSB_STEP_HOLD:
    case EZUSB_STEP_HOLD_AGAIN:
      return "hold";
    case EZUSB_STEP_LOADER_IMAGE:
      return "loader image";
    case EZUSB_STEP_RUN_LOADER:
    case EZUSB_STEP_RUN_MAIN:
      return "run";
    case EZUSB_STEP_MAIN_IMAGE:
      return "main image";
    case EZUSB_STEP_COUNT:
      break;
  }
  return "?";
}

// `digits` is the least width, filled with zeros: 0x1F with four digits gives "0x001F".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string RefusedReset(const std::pair<Write, Write>& reset) {
  return "neither CPU control register took it (" + Hex(reset.first.value, 4) + ": " +
         Describe(reset.first.status) + "; " + Hex(reset.second.value, 4) + ": " + Describe(reset.second.status) + ")";
}

}  // namespace

std::vector<Write> RunDownload(UsbDevice& device) {
  Writer writer(device);
  EzusbWriter seam = writer.Seam();
  EzusbDownloadFirmware(&seam, LoaderFirmware.Loader, LoaderFirmware.Main);
  return writer.Take();
}

DownloadOutcome Judge(const std::vector<Write>& writes) {
  DownloadOutcome outcome;
  outcome.transfers = writes.size();
  // All steps get an entry beforehand, so a write's step can serve as the index below. An image
  // step that saw no writes then shows 0 of its table's records and does not pass.
  for (int s = 0; s < EZUSB_STEP_COUNT; ++s) {
    StepOutcome step;
    step.step = static_cast<EzusbStep>(s);
    if (step.step == EZUSB_STEP_LOADER_IMAGE) step.tableRecords = DataRecords(LoaderFirmware.Loader);
    if (step.step == EZUSB_STEP_MAIN_IMAGE) step.tableRecords = DataRecords(LoaderFirmware.Main);
    outcome.steps.push_back(step);
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    StepOutcome& step = outcome.steps[w.step];
    if (IsRegister(w)) {
      // A reset writes the first family's register, then the second's, with one byte.
      if (w.value != EZUSB_CPUCS_FIRST_FAMILY || i + 1 >= writes.size() || !IsRegister(writes[i + 1])) continue;
      const Write& second = writes[++i];
      ++step.resets;
      // One refusal is no failure: with the first register stalled and the second taken, the step
      // has one reset and none refused. Refused resets are included in `resets`.
      if (w.status != UsbStatus::kOk && second.status != UsbStatus::kOk) step.refusedResets.push_back({w, second});
    } else if (w.status == UsbStatus::kOk) {
      ++step.records;
      step.bytes += w.length;
      ++(w.request == EZUSB_EXTERNAL_LOAD ? step.byExternalLoad : step.byFirmwareLoad);
    } else {
      step.failedRecords.push_back(w);
    }
  }
  return outcome;
}

// The check on the number of steps keeps an outcome that was never filled in from passing.
bool DownloadOutcome::Ok() const {
  for (const StepOutcome& s : steps)
    if (!s.Ok()) return false;
  return steps.size() == EZUSB_STEP_COUNT;
}

size_t DownloadOutcome::Records() const {
  size_t n = 0;
  for (const StepOutcome& s : steps) n += s.records;
  return n;
}

size_t DownloadOutcome::Bytes() const {
  size_t n = 0;
  for (const StepOutcome& s : steps) n += s.bytes;
  return n;
}

size_t DownloadOutcome::Resets() const {
  size_t n = 0;
  for (const StepOutcome& s : steps) n += s.resets;
  return n;
}

void Report(const std::string& place, const DownloadOutcome& outcome, std::ostream& out, std::ostream& err) {
  for (const StepOutcome& s : outcome.steps) {
    out << place << ": " << StepName(s.step) << ": ";
    if (s.step == EZUSB_STEP_LOADER_IMAGE || s.step == EZUSB_STEP_MAIN_IMAGE) {
      out << s.records << " of " << s.tableRecords << " records, " << s.bytes << " bytes (" << s.byFirmwareLoad
          << " by request 0xA0, " << s.byExternalLoad << " by 0xA3)";
      for (const Write& w : s.failedRecords) {
        out << "; the record at " << Hex(w.value, 4) << " (" << w.length << " bytes) by request "
            << Hex(w.request, 2) << " failed: " << Describe(w.status);
      }
      for (const auto& r : s.refusedResets) out << "; the hold before its internal records: " << RefusedReset(r);
    } else if (!s.refusedResets.empty()) {
      // A step that is not an image step shows only its first refused reset; the verdict counts
      // them all.
      out << RefusedReset(s.refusedResets.front());
    } else if (s.step == EZUSB_STEP_HOLD || s.step == EZUSB_STEP_HOLD_AGAIN) {
      out << "the 8051 is held";
    } else if (s.step == EZUSB_STEP_RUN_LOADER) {
      out << "the loader image runs";
    } else {
      char meter[16];
      std::snprintf(meter, sizeof meter, "%04x:%04x", LRD_METER_VENDOR_ID, LRD_METER_PRODUCT_ID);
      out << "the main image runs: the chip leaves the bus and comes back as a meter (" << meter << ")";
    }
    out << "\n";
  }
  // Records and bytes cover only what the chip took, while transfers cover every write. If nothing
  // failed and each register write had its partner, transfers are records plus twice the resets:
  // 10 records and 3 resets make 16.
  std::string totals = std::to_string(outcome.Records()) + " records, " + std::to_string(outcome.Bytes()) +
                       " bytes, " + std::to_string(outcome.Resets()) + " CPU resets, " +
                       std::to_string(outcome.transfers) + " transfers";
  if (outcome.Ok()) {
    out << place << ": firmware loaded: " << totals << "\n";
  } else {
    err << "lrdload: " << place << ": the download failed (" << totals
        << "); the chip may not come back as a meter\n";
  }
}

}  // namespace lrd::loader
