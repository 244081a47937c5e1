// The Linux loader's run against bare chips on the bench, through its USB seam: what goes on
// the wire (the driver's own download), what it reports, which chips it takes, and how it
// ends when something fails. On the virtual clock, so the chip's 1500 ms away from the bus
// cost nothing.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "bench_usb_bus.h"
#include "ezusb_download.h"
#include "firmware_images.h"
#include "library/platform/platform.h"
#include "loader_tool.h"
#include "tools/demo/bench_loader.h"

namespace lrd::loader::testing {
namespace {

constexpr UsbIdentity kOurChip{0x1209, 0x0002};
constexpr UsbIdentity kFirstFamilyDefault{0x0547, 0x2131};
constexpr uint32_t kReenumerationMs = 1500;

struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

ToolRun RunTool(UsbBus& bus, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ToolRun r;
  r.exit = RunLoader(args, bus, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

struct Image {
  size_t records = 0;
  size_t bytes = 0;
};

Image Measure(const ImageRecord* table) {
  Image image;
  for (const ImageRecord* r = table; r->Type == IMAGE_RECORD_DATA; ++r) {
    ++image.records;
    image.bytes += r->Length;
  }
  return image;
}

bool IsRegisterWrite(const SentTransfer& t) {
  return t.request == EZUSB_FIRMWARE_LOAD && t.length == 1 &&
         (t.value == EZUSB_CPUCS_FIRST_FAMILY || t.value == EZUSB_CPUCS_SECOND_FAMILY);
}

// The control transfers a chip saw, as the bench logged them.
using Control = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t, std::vector<uint8_t>, bool>;
std::vector<Control> Controls(const std::vector<lrdsim::WireEvent>& wire) {
  std::vector<Control> controls;
  for (const auto& e : wire)
    if (e.kind == lrdsim::WireKind::kControl)
      controls.emplace_back(e.bmRequestType, e.bRequest, e.wValue, e.wIndex, e.data, e.ok);
  return controls;
}

std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

class LoaderToolTest : public ::testing::Test {
 protected:
  lrdsim::Bench bench_{lrdsim::Bench::Attach::kDetached};
  BenchUsbBus bus_{bench_};
};

TEST_F(LoaderToolTest, SendsTheDriversDownloadAndTheChipComesBackAsTheMeter) {
  lrdsim::DeviceId chip = bus_.PlugChip(kOurChip, 3);
  // The same download by the driver, through the test kernel, on a chip the tool does not see.
  lrdsim::DeviceId byDriver = bench_.PlugBareChip(lrd::demo::BareChipWithDriverImages({}, 7));
  ASSERT_TRUE(lrd::demo::LoadFirmware(bench_, byDriver).started);

  ToolRun r = RunTool(bus_, {});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Control> sent = Controls(bench_.Wire(chip));
  EXPECT_EQ(sent, Controls(bench_.Wire(byDriver)));
  for (const SentTransfer& t : bus_.Sent()) {
    EXPECT_EQ(t.where, (UsbLocation{1, {3}}));
    EXPECT_EQ(t.requestType, 0x40);
    EXPECT_EQ(t.index, 0);
    EXPECT_EQ(t.timeoutMs, unsigned{LOADER_TRANSFER_TIMEOUT_MS});
  }

  Image loader = Measure(LoaderFirmware.Loader);
  Image main = Measure(LoaderFirmware.Main);
  auto image = [](const char* name, Image i) {
    return std::string("1-3: ") + name + ": " + std::to_string(i.records) + " of " + std::to_string(i.records) +
           " records, " + std::to_string(i.bytes) + " bytes (" + std::to_string(i.records) +
           " by request 0xA0, 0 by 0xA3)\n";
  };
  EXPECT_EQ(r.out, "1-3: bare chip 1209:0002\n"
                   "1-3: hold: the 8051 is held\n" +
                       image("loader image", loader) + "1-3: run: the loader image runs\n" + image("main image", main) +
                       "1-3: hold: the 8051 is held\n"
                       "1-3: run: the main image runs: the chip leaves the bus and comes back as a meter (1209:0001)\n"
                       "1-3: firmware loaded: " +
                       std::to_string(loader.records + main.records) + " records, " +
                       std::to_string(loader.bytes + main.bytes) + " bytes, 6 CPU resets, " +
                       std::to_string(sent.size()) + " transfers\n");
  EXPECT_EQ(sent.size(), loader.records + main.records + 12);

  EXPECT_EQ(bench_.MeterFromChip(chip), -1) << "the chip is away from the bus for a while first";
  lrd::platform::Sleep(kReenumerationMs);
  lrdsim::DeviceId meter = bench_.MeterFromChip(chip);
  ASSERT_GE(meter, 0);
  EXPECT_GE(bench_.PositionOf(meter), 0);

  // Back as a meter, it is no bare chip any more.
  ToolRun again = RunTool(bus_, {});
  EXPECT_EQ(again.exit, kExitFailed);
  EXPECT_EQ(again.err, "lrdload: no bare chip found (looked for 0547:2131, 1209:0002)\n");
}

// ---- Failures on the wire ----------------------------------------------------------------

using Fault = std::function<UsbStatus(const SentTransfer&, size_t)>;

// The n-th image record written (0-based, over both images) ends with `status`.
Fault FailRecord(size_t n, UsbStatus status) {
  auto seen = std::make_shared<size_t>(0);
  return [=](const SentTransfer& t, size_t) {
    if (IsRegisterWrite(t)) return UsbStatus::kOk;
    return (*seen)++ == n ? status : UsbStatus::kOk;
  };
}

struct FaultCase {
  std::string name;
  Fault fault;
  int exit;
  std::string out;  // a line, or part of one, of the report
  std::string err;
  bool becomesMeter;
};

TEST_F(LoaderToolTest, AFailedTransferIsReportedAndEndsNonZero) {
  const ImageRecord& firstLoader = LoaderFirmware.Loader[0];
  Image loader = Measure(LoaderFirmware.Loader);
  Image main = Measure(LoaderFirmware.Main);
  const ImageRecord& lastMain = LoaderFirmware.Main[main.records - 1];
  const std::string failed = "lrdload: 1-3: the download failed (";
  const std::string stall = "the chip refused the request (stall)";

  std::vector<FaultCase> cases = {
      {"FirstLoaderRecordStalls", FailRecord(0, UsbStatus::kStall), kExitFailed,
       "1-3: loader image: 0 of " + std::to_string(loader.records) + " records, 0 bytes (0 by request 0xA0, 0 by " +
           "0xA3); the record at " + Hex4(firstLoader.Address) + " (" + std::to_string(firstLoader.Length) +
           " bytes) by request 0xA0 failed: " + stall + "\n",
       failed, true},  // the bench needs no loader for these images, a real chip might
      {"LastMainRecordTimesOut", FailRecord(loader.records + main.records - 1, UsbStatus::kTimeout), kExitFailed,
       "1-3: main image: " + std::to_string(main.records - 1) + " of " + std::to_string(main.records) +
           " records, " + std::to_string(main.bytes - lastMain.Length) + " bytes",
       failed, false},
      {"ARecordTakenInPart", FailRecord(loader.records + 10, UsbStatus::kShort), kExitFailed,
       "failed: the chip took only part of the data", failed, false},
      {"NeitherRegisterTakesTheFirstHold",
       [](const SentTransfer&, size_t i) { return i < 2 ? UsbStatus::kStall : UsbStatus::kOk; }, kExitFailed,
       "1-3: hold: neither CPU control register took it (0x7F92: " + stall + "; 0xE600: " + stall + ")\n", failed,
       true},
      {"ChipLeavesTheBusMidway",
       [](const SentTransfer&, size_t i) { return i >= 100 ? UsbStatus::kNoDevice : UsbStatus::kOk; }, kExitFailed,
       "failed: the chip is no longer on the bus", failed, false},
      // A chip of the earlier family may refuse the later family's register: that is no failure.
      {"OtherFamilysRegisterRefused",
       [](const SentTransfer& t, size_t) {
         return t.value == EZUSB_CPUCS_SECOND_FAMILY && t.length == 1 ? UsbStatus::kStall : UsbStatus::kOk;
       },
       kExitOk, "1-3: firmware loaded: ", "", true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    lrdsim::Bench bench(lrdsim::Bench::Attach::kDetached);
    BenchUsbBus bus(bench);
    lrdsim::DeviceId chip = bus.PlugChip(kOurChip, 3);
    bus.SetFault(c.fault);
    ToolRun r = RunTool(bus, {"--port", "1-3"});
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.out.find("firmware loaded"), std::string::npos) << r.out;
    }
    // Like the driver, the download runs to its end whatever failed.
    EXPECT_EQ(bus.Sent().back().value, EZUSB_CPUCS_SECOND_FAMILY);
    lrd::platform::Sleep(kReenumerationMs);
    EXPECT_EQ(bench.MeterFromChip(chip) >= 0, c.becomesMeter);
  }
}

// ---- Which chips ----------------------------------------------------------------------------

struct PlacedChip {
  UsbIdentity identity;
  int port;
};

struct SelectionCase {
  std::string name;
  std::vector<PlacedChip> chips;
  std::vector<std::string> args;
  int exit;
  std::set<int> loadedPorts;
  std::string err;
};

TEST_F(LoaderToolTest, TakesEveryChipOfAKnownIdentityOrOnlyTheOneAtItsPort) {
  const UsbIdentity other1{0x04b4, 0x8613}, other2{0x04b4, 0x1004};
  const std::string none = "lrdload: no bare chip found (looked for 0547:2131, 1209:0002";
  std::vector<SelectionCase> cases = {
      {"OurIdentity", {{kOurChip, 3}}, {}, kExitOk, {3}, ""},
      {"FirstFamilyDefault", {{kFirstFamilyDefault, 2}}, {}, kExitOk, {2}, ""},
      {"EveryChipWithoutPort", {{kOurChip, 3}, {kFirstFamilyDefault, 5}}, {}, kExitOk, {3, 5}, ""},
      {"OnlyTheOneAtItsPort", {{kOurChip, 3}, {kFirstFamilyDefault, 5}}, {"--port", "1-5"}, kExitOk, {5}, ""},
      {"NothingAtThatPort", {{kOurChip, 3}}, {"--port=1-4"}, kExitFailed, {}, none + " at 1-4)\n"},
      {"NothingOnThatBus", {{kOurChip, 3}}, {"--port", "2-3"}, kExitFailed, {}, none + " at 2-3)\n"},
      {"UnknownIdentity", {{other1, 2}}, {}, kExitFailed, {}, none + ")\n"},
      {"IdentityGiven", {{other1, 2}}, {"--device", "04b4:8613"}, kExitOk, {2}, ""},
      {"IdentitiesGivenTwice", {{other1, 2}, {other2, 4}, {kOurChip, 6}}, {"--device=04b4:8613", "--device", "04B4:1004"},
       kExitOk, {2, 4, 6}, ""},
      {"EmptyBus", {}, {}, kExitFailed, {}, none + ")\n"},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    lrdsim::Bench bench(lrdsim::Bench::Attach::kDetached);
    BenchUsbBus bus(bench);
    // Never touched: a meter, and a device behind a hub.
    bus.AddOther({0x1209, 0x0001}, {1, {9}});
    bus.AddOther({0x046d, 0xc52b}, {1, {2, 1}});
    std::vector<std::pair<int, lrdsim::DeviceId>> chips;
    for (const PlacedChip& p : c.chips) chips.emplace_back(p.port, bus.PlugChip(p.identity, p.port));

    ToolRun r = RunTool(bus, c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    lrd::platform::Sleep(kReenumerationMs);
    for (const auto& [port, chip] : chips) {
      bool loaded = c.loadedPorts.count(port) != 0;
      EXPECT_EQ(bench.Wire(chip).empty(), !loaded) << "port " << port;
      EXPECT_EQ(bench.MeterFromChip(chip) >= 0, loaded) << "port " << port;
      EXPECT_EQ(r.out.find("1-" + std::to_string(port) + ": firmware loaded") != std::string::npos, loaded) << r.out;
    }
    for (const SentTransfer& t : bus.Sent()) {
      EXPECT_NE(t.where, (UsbLocation{1, {9}}));
      EXPECT_NE(t.where, (UsbLocation{1, {2, 1}}));
    }
  }
}

TEST_F(LoaderToolTest, ListShowsTheChipsAndLoadsNothing) {
  lrdsim::DeviceId a = bus_.PlugChip(kOurChip, 3);
  lrdsim::DeviceId b = bus_.PlugChip(kFirstFamilyDefault, 5);
  bus_.AddOther({0x1209, 0x0001}, {1, {9}});
  ToolRun r = RunTool(bus_, {"--list"});
  EXPECT_EQ(r.exit, kExitOk);
  EXPECT_EQ(r.out, "1-3 1209:0002\n1-5 0547:2131\n");
  EXPECT_EQ(RunTool(bus_, {"--list", "--port", "1-5"}).out, "1-5 0547:2131\n");
  EXPECT_TRUE(bus_.Sent().empty());
  EXPECT_TRUE(bench_.Wire(a).empty());
  EXPECT_TRUE(bench_.Wire(b).empty());

  ToolRun none = RunTool(bus_, {"--list", "--port", "1-4"});
  EXPECT_EQ(none.exit, kExitFailed);
  EXPECT_EQ(none.out, "");
}

TEST_F(LoaderToolTest, AChipThatCannotBeOpenedOrABusThatCannotBeListedFails) {
  lrdsim::DeviceId chip = bus_.PlugChip(kOurChip, 3);
  bus_.SetOpenStatus(UsbStatus::kAccess);
  ToolRun r = RunTool(bus_, {});
  EXPECT_EQ(r.exit, kExitFailed);
  EXPECT_EQ(r.err, "lrdload: 1-3: cannot open the chip: permission denied (run as root, or install the udev rules)\n");

  bus_.SetOpenStatus(UsbStatus::kOk);
  bus_.SetListStatus(UsbStatus::kOther);
  r = RunTool(bus_, {});
  EXPECT_EQ(r.exit, kExitFailed);
  EXPECT_EQ(r.err, "lrdload: cannot list the USB devices: input/output error\n");
  EXPECT_TRUE(bench_.Wire(chip).empty());
}

// ---- The command line --------------------------------------------------------------------

TEST_F(LoaderToolTest, BadArgumentsEndWithTwoAndTouchNoDevice) {
  bus_.PlugChip(kOurChip, 3);
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"1-3"}, "unexpected argument 1-3"},
      {{"--device"}, "--device needs VID:PID"},
      {{"--device", "1209"}, "--device 1209: not VID:PID"},
      {{"--device", "12090:2"}, "--device 12090:2: not VID:PID"},
      {{"--device", "0x1209:0x0002"}, "--device 0x1209:0x0002: not VID:PID"},
      {{"--device="}, "--device : not VID:PID"},
      {{"--port"}, "--port needs BUS-PORT[.PORT...]"},
      {{"--port", "3"}, "--port 3: not BUS-PORT[.PORT...]"},
      {{"--port", "0-3"}, "--port 0-3: not BUS-PORT"},
      {{"--port", "1-3."}, "--port 1-3.: not BUS-PORT"},
      {{"--port=1-256"}, "--port 1-256: not BUS-PORT"},
      {{"--port", "1-1.2.3.4.5.6.7.8"}, "--port 1-1.2.3.4.5.6.7.8: not BUS-PORT"},
      {{"--port", "1-3", "--port", "1-4"}, "--port given twice"},
      {{"--help", "--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ToolRun r = RunTool(bus_, c.args);
    EXPECT_EQ(r.exit, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("lrdload: " + c.error, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Try 'lrdload --help'."), std::string::npos);
  }
  EXPECT_EQ(bus_.ListCalls(), 0);
  EXPECT_TRUE(bus_.Sent().empty());
}

TEST_F(LoaderToolTest, HelpDescribesTheToolAndTouchesNoDevice) {
  bus_.PlugChip(kOurChip, 3);
  for (const char* help : {"--help", "-h"}) {
    ToolRun r = RunTool(bus_, {"--port", "1-3", help});
    EXPECT_EQ(r.exit, kExitOk);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: lrdload ", 0), 0u);
    for (const char* word : {"--port BUS-PORT[.PORT...]", "--device VID:PID", "--list", "--help",
                             "0547:2131, 1209:0002", "(1209:0001)", "5000 ms", "Exit status"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(bus_.ListCalls(), 0);
  EXPECT_TRUE(bus_.Sent().empty());
}

}  // namespace
}  // namespace lrd::loader::testing
