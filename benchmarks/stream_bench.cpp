// Packets per second through reader thread -> ring -> lrdLibGetData -> decode, with the
// bench meter always having a full packet ready, on the real clock.
#include <benchmark/benchmark.h>

#include <thread>

#include "library/lrdlib.h"
#include "library/platform/platform.h"
#include "library/src/state.h"
#include "lrdsim/bench.h"

namespace {

constexpr double kUsbFullSpeedBulkPacketsPerSecond = 152000.0;

void StreamThroughput(benchmark::State& state) {
  lrd::lib::ProcessAttach();
  lrdsim::Bench bench;
  bench.SetWireLogging(false);
  auto meter = bench.PlugMeter();
  bench.SetStream(meter, {.packetsPerSecond = lrdsim::kAlwaysReady});
  bench.StartStream(meter);
  if (lrdLibOpenDriver(0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  lrdLibSendCommand(0, "dst");

  DataPacket packets[128];
  int64_t total = 0;
  float sink = 0;
  for (auto _ : state) {
    int16_t count = 128;
    lrdLibGetData(0, packets, &count);
    for (int i = 0; i < count; ++i) sink += packets[i].Value;
    total += count;
    if (count < 8) std::this_thread::yield();  // a polling client, not a spinning one
  }
  benchmark::DoNotOptimize(sink);
  lrdLibCloseDriver(0);
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["x_usb_full_speed"] =
      benchmark::Counter(static_cast<double>(total) / kUsbFullSpeedBulkPacketsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(StreamThroughput)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
