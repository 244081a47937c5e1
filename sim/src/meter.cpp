#include "meter.h"

#include <cmath>
#include <cstring>

#include "../../library/platform/clock.h"

namespace lrdsim {

std::array<uint8_t, 8> EncodeMeterPacket(uint32_t valueBits, uint16_t word, bool passOn) {
  uint8_t data[6] = {static_cast<uint8_t>(valueBits),       static_cast<uint8_t>(valueBits >> 8),
                     static_cast<uint8_t>(valueBits >> 16), static_cast<uint8_t>(valueBits >> 24),
                     static_cast<uint8_t>(word),            static_cast<uint8_t>(word >> 8)};
  std::array<uint8_t, 8> p{};
  p[0] = static_cast<uint8_t>(0x80 | (passOn ? 0x40 : 0));
  for (int j = 0; j < 6; ++j) {
    if (data[j] & 0x80) p[0] = static_cast<uint8_t>(p[0] | (1 << (5 - j)));
    p[j + 1] = static_cast<uint8_t>(data[j] & 0x7F);
  }
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += p[i];
  p[7] = static_cast<uint8_t>(sum % 128);
  return p;
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

namespace detail {

namespace {
// What the bridge holds for a host that does not read: beyond this the meter's bytes
// are lost, as a serial link without flow control loses them.
constexpr size_t kMaxQueuedBytes = 4096;
}  // namespace

std::u16string SerialStringFromMemory(const std::array<uint8_t, LRD_METER_SERIAL_LENGTH>& memory) {
  std::u16string text;
  bool printable = true;
  for (uint8_t b : memory) {
    printable = printable && b >= 0x20 && b <= 0x7E;
    text.push_back(printable ? char16_t(b) : u'_');
  }
  return text;
}

namespace {
SimDevice::Identity MeterIdentity(DeviceId id, int port, const MeterConfig& config) {
  return {id,
          port,
          config.vendorId,
          config.productId,
          config.serialString ? *config.serialString : SerialStringFromMemory(config.serialMemory),
          config.hasBulkIn,
          config.hasBulkOut};
}
}  // namespace

Meter::Meter(DeviceId id, int port, const MeterConfig& config)
    : SimDevice(MeterIdentity(id, port, config)), config_(config) {}

void Meter::SetStream(const StreamConfig& config) {
  std::lock_guard<std::mutex> held(mutex_);
  stream_ = config;
  nextDueMs_ = static_cast<double>(lrd::clock::NowMs());
  WakeIn();
}

void Meter::StartStream() {
  std::lock_guard<std::mutex> held(mutex_);
  if (streaming_) return;
  streaming_ = true;
  double period = stream_.packetsPerSecond > 0 ? 1000.0 / stream_.packetsPerSecond : 0.0;
  nextDueMs_ = static_cast<double>(lrd::clock::NowMs()) + period;
  WakeIn();
}

void Meter::StopStream() {
  std::lock_guard<std::mutex> held(mutex_);
  streaming_ = false;
}

bool Meter::streaming() {
  std::lock_guard<std::mutex> held(mutex_);
  return streaming_;
}

uint32_t Meter::packetsSent() {
  std::lock_guard<std::mutex> held(mutex_);
  return sent_;
}

void Meter::Send(const uint8_t* bytes, size_t length, bool countsAsPacket) {
  std::lock_guard<std::mutex> held(mutex_);
  Emit(bytes, length, countsAsPacket);
}

void Meter::Emit(const uint8_t* bytes, size_t length, bool countsAsPacket) {
  if (inQueue_.size() + length > kMaxQueuedBytes) {
    ++overflowed_;
    return;
  }
  inQueue_.insert(inQueue_.end(), bytes, bytes + length);
  if (countsAsPacket) ++sent_;
  WakeIn();
}

void Meter::EmitNext() {
  ++sequence_;
  float value = stream_.values.empty()
                    ? static_cast<float>(sequence_)
                    : stream_.values[(sequence_ - 1) % stream_.values.size()];
  uint16_t word = stream_.words.empty() ? static_cast<uint16_t>(sequence_)
                                        : stream_.words[(sequence_ - 1) % stream_.words.size()];
  auto packet = EncodeMeterPacket(FloatBits(value), word, stream_.passOn);
  Emit(packet.data(), packet.size(), true);
}

uint64_t Meter::ProduceIn(uint64_t nowMs) {
  if (!streaming_) return UINT64_MAX;
  if (stream_.packetsPerSecond <= 0) {
    while (inQueue_.size() < LRD_METER_BULK_PACKET) EmitNext();
    return UINT64_MAX;
  }
  const double period = 1000.0 / stream_.packetsPerSecond;
  while (nextDueMs_ <= static_cast<double>(nowMs)) {
    EmitNext();
    nextDueMs_ += period;
  }
  return static_cast<uint64_t>(std::ceil(nextDueMs_));
}

}  // namespace detail
}  // namespace lrdsim
