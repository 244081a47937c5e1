// The whole server road on the bench: listener and both scanners on an apartment, over
// the real library, with a client sink that records what it is told.
#include <map>

#include "server/bench/bench_library.h"
#include "fakes.h"
#include "library/platform/platform.h"
#include "server/core/apartment.h"
#include "server/core/listener.h"
#include "server/core/scanners.h"

namespace lrd::server {
namespace {

namespace plat = lrd::platform;

// Reads each reading back from the device object, as a client does inside NotifyData.
class ClientSink : public testing::RecordingSink {
 public:
  Ref<_cLRDDevices> devices;
  std::map<int16_t, std::vector<double>> readings;  // by DeviceIndex
  void NotifyData(Ref<_ILRDDeviceEvents> data) override {
    RecordingSink::NotifyData(data);
    if (get_CallbackEvent() == u"MeasurementData") {
      readings[index].push_back(devices->Item(W(std::to_string(index)))->get_LastData());
    }
  }
};

std::vector<std::string> Without(const std::vector<std::string>& log, const std::string& drop) {
  std::vector<std::string> out;
  for (auto& l : log) {
    if (l != drop) out.push_back(l);
  }
  return out;
}

TEST(BenchScenario, TwoMetersArriveStreamChangeAndLeave) {
  lrd::lib::ProcessAttach();
  LibraryTable table = bench::StaticLibrary();
  UseLibraryTable(&table);
  lrdsim::Bench bench;
  auto a = bench.PlugMeter({.serialMemory = {'A', 'A', 'A', '0', '0', '0', '0', '0', '1'}});
  auto b = bench.PlugMeter({.serialMemory = {'B', 'B', 'B', '0', '0', '0', '0', '0', '2'}});
  // The ring holds 128 packets, and the apartment is busy with the listener's attaches
  // for up to about 1.5 s after the first meter starts streaming: at 50 packets per second
  // nothing overflows, however the two arrivals fall across the polls.
  for (auto m : {a, b}) bench.SetStream(m, {.packetsPerSecond = 50, .words = {0}});

  bench::Road<ClientSink> road;
  road.Start();
  auto& apartment = road.apartment;
  auto& listener = road.listener;
  auto& sink = road.sink;
  // The first poll starts the library's watch, so the arrivals come with the first or
  // the second poll (at 1 s or 2 s), each taking the apartment for a few hundred ms.
  plat::Sleep(5000);
  apartment.Invoke([&] {
    auto log = Without(sink->log, "data: MeasurementData");
    EXPECT_EQ(log, (std::vector<std::string>{"status: MeterAdded", "data: PowerOn", "data: ProbeAdded",
                                             "status: MeterAdded", "data: PowerOn", "data: ProbeAdded"}));
    EXPECT_EQ(listener->get_DevicesList()->Item(u"0")->get_SerialNumber(), u"AAA000001");
    EXPECT_GT(sink->readings[0].size(), 50u);
    EXPECT_GT(sink->readings[1].size(), 50u);
    sink->log.clear();
  });

  bench.PullProbe(a);
  plat::Sleep(1000);
  bench.Unplug(b);
  plat::Sleep(3000);  // the watch counts every 500 ms, the listener polls every second
  uint32_t sentByA = bench.PacketsSent(a);
  apartment.Invoke([&] {
    auto log = Without(sink->log, "data: MeasurementData");
    EXPECT_EQ(log, (std::vector<std::string>{"data: ProbeRemoved", "status: MeterRemoved"}));
    EXPECT_EQ(listener->get_DevicesList()->get_Count(), 1);
    road.StopScannersHere();
  });

  // The bench numbers its packets: every reading arrives once and in order; A's attention
  // packet is the one packet of A that is no reading.
  for (auto& [index, values] : sink->readings) {
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(values[i], static_cast<double>(i + 1)) << "meter " << index << ", reading " << i;
    }
  }
  EXPECT_GE(sink->readings[0].size() + 1 + 8, sentByA) << "at most a tick's worth still in flight";
  EXPECT_EQ(apartment.failedTicks(), 0u);

  road.Release();
  lrdLibDeInit();
  UseLibraryTable(nullptr);
}

}  // namespace
}  // namespace lrd::server
