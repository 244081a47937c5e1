// The object model over the real library and the bench meter: a device object set up by
// hand on an opened meter, as the listener sets it up.
#include <cstring>

#include "server/bench/bench_library.h"
#include "fakes.h"
#include "library/lrdlib.h"
#include "library/platform/platform.h"
#include "library/src/state.h"
#include "lrdsim/bench.h"
#include "server/core/device.h"

namespace lrd::server {
namespace {

using testing::RecordingSink;

class BenchRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    lrd::lib::ProcessAttach();
    table = bench::StaticLibrary();
    UseLibraryTable(&table);
    meter = bench.PlugMeter();
    ASSERT_EQ(lrdLibOpenDriver(0), 0);
    device = Make<cLRDDevice>();
    sink = Make<RecordingSink>();
    device->put_DeviceEvents(sink);
    device->put_DeviceHandle(0);
    device->put_DeviceIndex(0);
    device->put_SerialNumber(u"LRD000001");
  }
  void TearDown() override {
    lrdLibDeInit();
    UseLibraryTable(nullptr);
  }
  LibraryTable table;
  lrdsim::Bench bench;
  lrdsim::DeviceId meter = -1;
  Ref<cLRDDevice> device;
  Ref<RecordingSink> sink;
};

TEST_F(BenchRoad, TheRefreshMirrorsTheBenchMeter) {
  device->RefreshInstrumentState();
  EXPECT_EQ(sink->log, (std::vector<std::string>{"data: PowerOn", "data: ProbeAdded"}));
  auto s = bench.Settings(meter);
  EXPECT_EQ(device->get_Wavelength(), s.wavelength);
  EXPECT_EQ(device->get_MaxWavelength(), s.maxWavelength);
  EXPECT_EQ(device->get_MaxRange(), s.maxRange);
  EXPECT_EQ(device->get_ProbeType(), 1);
  EXPECT_EQ(device->get_PowerState(), kTrue);

  bench.PullProbe(meter);
  bench.RaiseFault(meter, 7);
  device->RefreshInstrumentState();
  EXPECT_EQ(sink->log.back(), "data: ProbeRemoved");
  EXPECT_EQ(device->get_LastFault(), 7);
}

TEST_F(BenchRoad, SettingsChangeOnTheBenchMeter) {
  device->RefreshInstrumentState();
  sink->log.clear();
  device->WavelengthCommand(633);
  EXPECT_EQ(device->get_Wavelength(), 633);
  EXPECT_EQ(bench.Settings(meter).wavelength, 633);
  device->WavelengthCommand(20000);
  EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Wavelength command must be between 190 and 11000"}));

  device->StatisticsModeCommand(4);
  EXPECT_EQ(device->get_StatisticsMode(), 4);
  EXPECT_EQ(bench.Settings(meter).statisticsMode, "MEAN");

  device->PowerStateCommand(kFalse);
  EXPECT_FALSE(bench.MeterPowered(meter));
  EXPECT_EQ(sink->log.back(), "data: PowerOff");
  sink->log.clear();
  device->TriggerLevelCommand(5);
  EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Power is not on"}));
}

}  // namespace
}  // namespace lrd::server
