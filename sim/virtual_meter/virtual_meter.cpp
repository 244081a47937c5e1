// The virtual-meter build's transport: a bench of its own with one meter that is on, has
// a probe and streams plausible readings at 10 per second, plus the bench controls.
// Built with LRD_OVER_DRIVER_PORT, the library reaches that bench the way the production
// build reaches real meters: through the vendor driver's transport, whose I/O controls the
// bench's driver port serves; a device of another kind sits on the bus beside the meter.
#include <cmath>
#include <cstring>
#include <mutex>

#include "library/transport/transport.h"
#include "library/transport/vendor_driver.h"
#include "lrdsim/bench.h"
#include "lrdsim/virtual_meter.h"

namespace {

lrdsim::StreamConfig PlausibleStream() {
  lrdsim::StreamConfig stream;
  stream.packetsPerSecond = 10;
  // A 1.25 W beam with a little noise and a slow drift, as a thermal head reads it.
  for (int i = 0; i < 200; ++i) {
    double t = i / 10.0;
    stream.values.push_back(static_cast<float>(1.25 + 0.01 * std::sin(t * 0.7) + 0.002 * std::sin(t * 13.1)));
  }
  stream.words = {0};  // a meter that is not overheating
  return stream;
}

struct VirtualBench {
  VirtualBench() : bench(lrdsim::Bench::Attach::kDetached) {
#ifdef LRD_OVER_DRIVER_PORT
    other = bench.PlugOther();
    port = bench.MakeDriverPort();
    driver = lrd::transport::MakeVendorDriverFactory(*port);
#endif
    Plug(nullptr);
  }
  lrd::transport::Factory* Transport() {
#ifdef LRD_OVER_DRIVER_PORT
    return driver.get();
#else
    return bench.TransportFactory();
#endif
  }
  lrdsim::DeviceId Plug(const char* serial) {
    lrdsim::MeterConfig config;
    if (serial != nullptr) {
      std::memset(config.serialMemory.data(), ' ', config.serialMemory.size());
      std::memcpy(config.serialMemory.data(), serial, strnlen(serial, config.serialMemory.size()));
    } else {
      std::memcpy(config.serialMemory.data(), "VM0000001", 9);
    }
    auto id = bench.PlugMeter(config);
    bench.SetStream(id, PlausibleStream());
    return id;
  }
  lrdsim::Bench bench;
  std::unique_ptr<lrd::transport::DriverPort> port;
  std::unique_ptr<lrd::transport::Factory> driver;
  lrdsim::DeviceId other = -1;  // the device of another kind, in the driver-port build
  int Meters() const { return bench.PresentCount() - (other >= 0 && bench.PositionOf(other) >= 0 ? 1 : 0); }
};

VirtualBench& Virtual() {
  static VirtualBench* v = new VirtualBench;  // lives as long as the process
  return *v;
}

bool Present(int32_t meter) { return Virtual().bench.PositionOf(meter) >= 0; }

class Forwarding : public lrd::transport::Factory {
 public:
  std::unique_ptr<lrd::transport::UsbDevice> Create(const lrd::transport::Guid& g, bool openAtOnce) override {
    return Virtual().Transport()->Create(g, openAtOnce);
  }
};

}  // namespace

namespace lrd::transport {
Factory* DefaultFactory() {
  static Forwarding forwarding;
  return &forwarding;
}
}  // namespace lrd::transport

extern "C" {

LRD_API int32_t LRD_CALL lrdSimPlugMeter(const char* serial) { return Virtual().Plug(serial); }

LRD_API int32_t LRD_CALL lrdSimUnplug(int32_t meter) { return Virtual().bench.Unplug(meter) ? 1 : 0; }

LRD_API int32_t LRD_CALL lrdSimSetPower(int32_t meter, int32_t on) {
  if (!Present(meter)) return 0;
  Virtual().bench.SetMeterPower(meter, on != 0);
  return 1;
}

LRD_API int32_t LRD_CALL lrdSimSetProbe(int32_t meter, int32_t probeCode) {
  if (!Present(meter)) return 0;
  Virtual().bench.PlugProbe(meter, probeCode);
  return 1;
}

LRD_API int32_t LRD_CALL lrdSimSetFault(int32_t meter, int32_t faultCode) {
  if (!Present(meter)) return 0;
  Virtual().bench.RaiseFault(meter, faultCode);
  return 1;
}

LRD_API int32_t LRD_CALL lrdSimSendOverRange(int32_t meter) {
  if (!Present(meter)) return 0;
  Virtual().bench.SendOverRange(meter);
  return 1;
}

LRD_API int32_t LRD_CALL lrdSimSendAttention(int32_t meter) {
  if (!Present(meter)) return 0;
  Virtual().bench.SendAttention(meter);
  return 1;
}

LRD_API int32_t LRD_CALL lrdSimMeterCount(void) { return Virtual().Meters(); }

}
