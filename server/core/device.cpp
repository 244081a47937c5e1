// The device object's core: command exchange, reports to the client, state refresh.
#include "device.h"

#include "server/bindings/bindings.h"

namespace lrd::server {

namespace {
constexpr int16_t kReplyCapacity = 100;
constexpr size_t kReplyBufferSize = 101;
}  // namespace

cLRDDevice::cLRDDevice() = default;

_ILRDDeviceEvents& cLRDDevice::Sink() {
  if (!EventSink) throw ObjectNotSet();
  return *EventSink;
}

void cLRDDevice::CloseAllUSBDeviceDrivers(int32_t handle) {
  try {
    lib::CloseDriver(handle);
  } catch (const RuntimeError&) {
    MessageText = W("An error occurred while closing the device driver for meter ") + SerialNumber;
    ReportErrorToClient();
  }
}

bool cLRDDevice::SendCommandWithReply(const WString& command, WString& reply) {
  uint8_t buffer[kReplyBufferSize] = {};
  int16_t length = kReplyCapacity;
  std::string text = Narrow(command);
  if (lib::PackagedSendReply(DeviceHandle, text.c_str(), reinterpret_cast<char*>(buffer), &length) != LRD_TRUE) {
    return false;
  }
  reply = ByteArrayToString(buffer, sizeof buffer, length);
  if (reply == u"ERR") {
    MessageText = W("An unknown error occurred while attempting to execute the command '") + command + W("'");
    ReportErrorToClient();
    return false;
  }
  return true;
}

void cLRDDevice::ReportErrorToClient() {
  _ILRDDeviceEvents& sink = Sink();
  sink.put_CallbackMessage(MessageText);
  sink.DisplayErrorToClient();
}

void cLRDDevice::NotifyClient() {
  _ILRDDeviceEvents& sink = Sink();
  sink.put_CallbackEvent(EventName);
  sink.put_DeviceIndex(DeviceIndex);
  sink.put_SerialNumber(SerialNumber);
  sink.NotifyData(EventSink);
}

void cLRDDevice::ReportZeroProgress() {
  _ILRDDeviceEvents& sink = Sink();
  sink.put_CallbackMessage(MessageText);
  sink.put_ZeroDeviceTimeoutCounter(ZeroTimeoutCounter);
  sink.DisplayZeroDeviceProgressToClient();
}

void cLRDDevice::RefreshInstrumentState() {
  WString power;
  if (!SendCommandWithReply(W("PWR"), power)) return;
  StateRecord.PowerState = power == u"0" ? kFalse : kTrue;
  if (StateRecord.PowerState != PowerState) {
    EventName = W(StateRecord.PowerState ? "PowerOn" : "PowerOff");
    NotifyClient();  // PowerState still holds the old value here
  }
  PowerState = StateRecord.PowerState;
  if (PowerState == kFalse) return;

  if (lib::GetInstrumentState2(DeviceHandle, &StateRecord) == LRD_FALSE) return;
  if (LastFault != StateRecord.LastFault) {
    EventName = W("Fault");
    NotifyClient();
  }
  if (ProbeType != StateRecord.ProbeType) {
    EventName = W(StateRecord.ProbeType != 0 ? "ProbeAdded" : "ProbeRemoved");
    NotifyClient();
  }
  const InstrumentState2& r = StateRecord;
  ProbeType = r.ProbeType;
  MeterType = r.MeterType;
  LastFault = r.LastFault;
  StatisticsMode = r.StatisticsMode;
  BatchRestartMode = r.BatchRestartMode;
  BatchSizeSeconds = r.BatchSizeSeconds;
  BatchSizePulses = r.BatchSizePulses;
  Wavelength = r.Wavelength;
  MinWavelength = r.MinWavelength;
  MaxWavelength = r.MaxWavelength;
  AreaCorrectionEnabled = r.AreaCorrectionEnabled;
  AreaCorrectionDiameter = r.AreaCorrectionDiameter;
  AverageModeEnabled = r.AverageModeEnabled;
  AverageWindowSizeSeconds = r.AverageWindowSizeSeconds;
  AverageWindowSizePulses = r.AverageWindowSizePulses;
  AttenuationCorrectionModeEnabled = r.AttenuationCorrectionModeEnabled;
  AttenuationCorrectionFactor = r.AttenuationCorrectionFactor;
  TriggerLevel = r.TriggerLevel;
  MeasurementMode = r.MeasurementMode;
  AutoRangingEnabled = r.AutoRangingEnabled;
  Range = r.Range;
  MinRange = r.MinRange;
  MaxRange = r.MaxRange;
  SpeedupDigitalDisplay = r.SpeedupDigitalDisplay;
  SpeedupHostData = r.SpeedupHostData;
  SpeedupAnalogOutput = r.SpeedupAnalogOutput;
  SpeedupMeter = r.SpeedupMeter;
  AnalogOutFullscaleVoltage = r.AnalogOutFullscaleVoltage;
  PowerState = r.PowerState;
  Backlight = r.Backlight;
  HertzMode = r.HertzMode;
  HoldMode = r.HoldMode;
}

void cLRDDevice::DismissFault() { SendCommandWithReply(W("FLD"), ReplyText); }

void cLRDDevice::RestartBatch() {
  if (PowerState == kFalse) {
    MessageText = W("Power is not on");
    ReportErrorToClient();
    return;
  }
  SendCommandWithReply(W("RSB"), ReplyText);
}

}  // namespace lrd::server
