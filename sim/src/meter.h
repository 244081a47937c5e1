// A meter as the bench presents it: the interface firmware's identity and bridge, in
// front of the meter's own processor.
#pragma once

#include "bus.h"

namespace lrdsim::detail {

// The serial-number string the firmware builds from the serial memory: the leading run
// of printable characters, then "_" up to the ninth position.
std::u16string SerialStringFromMemory(const std::array<uint8_t, LRD_METER_SERIAL_LENGTH>& memory);

class Meter : public SimDevice {
 public:
  Meter(DeviceId id, int port, const MeterConfig& config);

  void SetStream(const StreamConfig& config);
  void StartStream();
  void StopStream();
  bool streaming();
  uint32_t packetsSent();
  // One packet (or filler group) behind whatever is queued.
  void Send(const uint8_t* bytes, size_t length, bool countsAsPacket);

 protected:
  uint64_t ProduceIn(uint64_t nowMs) override;

 private:
  // Under mutex_.
  void EmitNext();
  void Emit(const uint8_t* bytes, size_t length, bool countsAsPacket);

  MeterConfig config_;
  StreamConfig stream_;
  bool streaming_ = false;
  double nextDueMs_ = 0;
  uint32_t sequence_ = 0;
  uint32_t sent_ = 0;
  uint64_t overflowed_ = 0;
};

}  // namespace lrdsim::detail
