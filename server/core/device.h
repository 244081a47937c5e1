// cLRDDevice: the server's object for one open meter, with its settings mirror.
#pragma once

#include <variant>
#include <vector>

#include "interfaces.h"
#include "library/lrdlib.h"

namespace lrd::server {

class cLRDDevice : public Object<_cLRDDevice, _ILRDDevice> {
 public:
  cLRDDevice();

  // _cLRDDevice
  Bool get_DeviceIsPresent() override { return DeviceIsPresent; }

  // _ILRDDevice
  void CloseAllUSBDeviceDrivers(int32_t DeviceHandle) override;
  void DismissFault() override;
  void GetUSBDeviceData(int32_t DeviceHandle) override;
  void RestartBatch() override;
  void ZeroDevice() override;
  void put_DeviceEvents(Ref<_ILRDDeviceEvents> sink) override { EventSink = std::move(sink); }
#define LRD_COMMAND_OVERRIDE(name, type) void name(type CommandOption) override;
  LRD_DEVICE_COMMANDS(LRD_COMMAND_OVERRIDE)
#undef LRD_COMMAND_OVERRIDE
#define LRD_SETTING_OVERRIDE(name, type) \
  type get_##name() override { return name; }
  LRD_DEVICE_SETTINGS(LRD_SETTING_OVERRIDE)
#undef LRD_SETTING_OVERRIDE
  void put_DeviceHandle(int32_t value) override { DeviceHandle = value; }
  int32_t get_DeviceHandle() override { return DeviceHandle; }
  void put_DeviceIndex(int16_t value) override { DeviceIndex = value; }
  int16_t get_DeviceIndex() override { return DeviceIndex; }
  void put_SerialNumber(const WString& value) override { SerialNumber = value; }
  WString get_SerialNumber() override { return SerialNumber; }

  // Procedures of the object's own, on no interface; the listener runs the refresh.
  bool SendCommandWithReply(const WString& command, WString& reply);
  void ReportErrorToClient();
  void NotifyClient();
  void ReportZeroProgress();
  void RefreshInstrumentState();
  void ProcessDataPacket(const DataPacket& packet);
  int16_t WaitForZeroReply();

 public:
  struct CommandRow;  // the command table's row (commands.cpp)

 private:
  using Member = std::variant<int16_t cLRDDevice::*, int32_t cLRDDevice::*, double cLRDDevice::*>;
  static const CommandRow& Row(int index);
  void RunCommand(const CommandRow& row, double argument);
  void RunPowerCommand(const CommandRow& row, Bool argument);
  bool Valid(const CommandRow& row, double argument) const;
  WString RefusalMessage(const CommandRow& row) const;
  void StoreReply(const CommandRow& row, const WString& reply);
  _ILRDDeviceEvents& Sink();

  Ref<_ILRDDeviceEvents> EventSink;
  DataPacket PacketBuffer[201] = {};
  InstrumentState2 StateRecord = {};
  int32_t DeviceHandle = -1;
  int16_t DeviceIndex = 0;
  WString SerialNumber;
  Bool DeviceIsPresent = kFalse;
  WString EventName;
  WString MessageText;
  WString ReplyText;
  int16_t ZeroTimeoutCounter = 0;

  // The settings mirror: the last values the meter reported.
  int16_t ProbeType = -1;
  int16_t MeterType = 0;
  int16_t LastFault = 0;
  int16_t StatisticsMode = 0;
  int16_t BatchRestartMode = 0;
  int32_t BatchSizeSeconds = 0;
  int32_t BatchSizePulses = 0;
  int32_t Wavelength = 0;
  int32_t MinWavelength = 0;
  int32_t MaxWavelength = 0;
  Bool AreaCorrectionEnabled = kFalse;
  double AreaCorrectionDiameter = 0;
  Bool AverageModeEnabled = kFalse;
  int16_t AverageWindowSizeSeconds = 0;
  int16_t AverageWindowSizePulses = 0;
  Bool AttenuationCorrectionModeEnabled = kFalse;
  double AttenuationCorrectionFactor = 0;
  int16_t TriggerLevel = 0;
  int16_t MeasurementMode = 0;
  Bool AutoRangingEnabled = kFalse;
  double Range = 0;
  double MinRange = 0;
  double MaxRange = 0;
  Bool SpeedupDigitalDisplay = kFalse;
  Bool SpeedupHostData = kFalse;
  Bool SpeedupAnalogOutput = kFalse;
  Bool SpeedupMeter = kFalse;
  int16_t AnalogOutFullscaleVoltage = 0;
  Bool PowerState = kFalse;
  Bool Backlight = kFalse;
  Bool HertzMode = kFalse;
  Bool HoldMode = kFalse;
  double LastData = 0;
  double LastPeriod = 0;
};

}  // namespace lrd::server
