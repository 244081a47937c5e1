// Data acquisition and zeroing of the device object.
#include "device.h"
#include "server/bindings/bindings.h"

namespace lrd::server {

namespace {
constexpr int16_t kPacketsPerTick = 8;
constexpr int kZeroPolls = 60;
constexpr uint32_t kZeroPollPauseMs = 1000;
const double kOverrangeReading = 9 * 1e99;
}  // namespace

void cLRDDevice::GetUSBDeviceData(int32_t handle) {
  try {
    int16_t count = kPacketsPerTick;
    if (lib::GetData(handle, PacketBuffer, &count) == LRD_FALSE) return;
    for (int16_t i = 0; i < count; ++i) ProcessDataPacket(PacketBuffer[i]);
  } catch (const RuntimeError&) {
    MessageText = W("An error occurred while collecting data from meter ") + SerialNumber;
    ReportErrorToClient();
  }
}

void cLRDDevice::ProcessDataPacket(const DataPacket& packet) {
  if (lib::DataPacketIsOverrange(&packet) != LRD_FALSE) {
    LastData = kOverrangeReading;
    EventName = W("PacketIsOverrange");
    NotifyClient();
    return;
  }
  if (lib::DataPacketIsAttention(&packet) != LRD_FALSE) {
    LastData = 0;
    RefreshInstrumentState();  // only the refresh's own events reach the client
    return;
  }
  if (lib::DataWasDropped(&packet) != LRD_FALSE) {
    LastData = 0;
    EventName = W("MeasurementDataLost");
    NotifyClient();
    lib::Sync(DeviceHandle);
    return;
  }
  LastData = static_cast<double>(packet.Value);
  LastPeriod = static_cast<double>(packet.Aux);
  EventName = W("MeasurementData");
  NotifyClient();
  if (ProbeType == 1 && LastPeriod != 0) {
    EventName = W("OverTemperature");
    NotifyClient();
  }
}

void cLRDDevice::ZeroDevice() {
  if (PowerState == kFalse) {
    MessageText = W("Power is not on");
    ReportErrorToClient();
    return;
  }
  const char* refusal = nullptr;
  if (MeterType == 0) {
    refusal = "Cannot zero a device with no meter attached";
  } else if (ProbeType == 0) {
    refusal = "Cannot zero a device with no probe attached";
  } else if (lib::ZeroStart(DeviceHandle) == LRD_FALSE) {
    refusal = "Could not initiate the Zero command";
  }
  if (refusal != nullptr) {
    MessageText = W(refusal);
    ZeroTimeoutCounter = kZeroPolls;
    ReportZeroProgress();
    return;
  }
  int16_t result = WaitForZeroReply();
  if (result != LRD_ZERO_OK && result != LRD_ZERO_FAILED) lib::SendCommand(DeviceHandle, "dst");
}

int16_t cLRDDevice::WaitForZeroReply() {
  int16_t result = LRD_ZERO_NO_REPLY;
  for (int poll = 1; poll <= kZeroPolls; ++poll) {
    result = lib::GetZeroReply(DeviceHandle);
    if (result == LRD_ZERO_OK) {
      MessageText = W("Zero successful");
      ZeroTimeoutCounter = 0;
      ReportZeroProgress();
      return result;
    }
    if (result == LRD_ZERO_FAILED) {
      MessageText = W("Zero failed");
      ZeroTimeoutCounter = -1;
      ReportZeroProgress();
      return result;
    }
    MessageText = W("Zero in progress");
    ZeroTimeoutCounter = static_cast<int16_t>(kZeroPolls - poll);
    ReportZeroProgress();
    lib::Sleep(kZeroPollPauseMs);
  }
  MessageText = W("Zero Device timed out");
  ZeroTimeoutCounter = kZeroPolls;
  ReportZeroProgress();
  return result;
}

}  // namespace lrd::server
