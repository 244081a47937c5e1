// The server's interfaces, with their members in the order clients rely on (put before
// get where a property has both). Properties are get_/put_ members; every member may
// throw RuntimeError, which is its failing result.
#pragma once

#include "types.h"

namespace lrd::server {

class _ILRDDeviceEvents;
class _ILRDDevice;
class _cLRDDevices;

class _ILRDDeviceEvents : public virtual Unknown {
 public:
  virtual void DisplayErrorToClient() = 0;
  virtual void NotifyData(Ref<_ILRDDeviceEvents> CallbackData) = 0;
  virtual void NotifyDeviceStatus(Ref<_ILRDDeviceEvents> CallbackData, Ref<_cLRDDevices> DevicesList) = 0;
  virtual void DisplayZeroDeviceProgressToClient() = 0;
  virtual void put_CallbackEvent(const WString& value) = 0;
  virtual WString get_CallbackEvent() = 0;
  virtual void put_CallbackMessage(const WString& value) = 0;
  virtual WString get_CallbackMessage() = 0;
  virtual void put_DeviceIndex(int16_t value) = 0;
  virtual int16_t get_DeviceIndex() = 0;
  virtual void put_SerialNumber(const WString& value) = 0;
  virtual WString get_SerialNumber() = 0;
  virtual void put_ZeroDeviceTimeoutCounter(int16_t value) = 0;
};

// The 25 setting commands, X(name, argument type), in interface order.
#define LRD_DEVICE_COMMANDS(X) \
  X(AnalogOutFullscaleVoltageCommand, int16_t) \
  X(AreaCorrectionDiameterCommand, double) \
  X(AreaCorrectionEnabledCommand, Bool) \
  X(AttenuationCorrectionFactorCommand, double) \
  X(AttenuationCorrectionModeEnabledCommand, Bool) \
  X(AutoRangingEnabledCommand, Bool) \
  X(AverageModeEnabledCommand, Bool) \
  X(AverageWindowSizePulsesCommand, int16_t) \
  X(AverageWindowSizeSecondsCommand, int16_t) \
  X(BacklightCommand, Bool) \
  X(BatchRestartModeCommand, int16_t) \
  X(BatchSizePulsesCommand, int32_t) \
  X(BatchSizeSecondsCommand, int32_t) \
  X(HertzModeCommand, Bool) \
  X(HoldModeCommand, Bool) \
  X(MeasurementModeCommand, int16_t) \
  X(PowerStateCommand, Bool) \
  X(RangeCommand, double) \
  X(SpeedupAnalogOutputCommand, Bool) \
  X(SpeedupDigitalDisplayCommand, Bool) \
  X(SpeedupHostDataCommand, Bool) \
  X(SpeedupMeterCommand, Bool) \
  X(StatisticsModeCommand, int16_t) \
  X(TriggerLevelCommand, int16_t) \
  X(WavelengthCommand, int32_t)

// The 34 read-only settings and readings, X(name, type), in interface order.
#define LRD_DEVICE_SETTINGS(X) \
  X(AnalogOutFullscaleVoltage, int16_t) \
  X(AreaCorrectionDiameter, double) \
  X(AreaCorrectionEnabled, Bool) \
  X(AttenuationCorrectionFactor, double) \
  X(AttenuationCorrectionModeEnabled, Bool) \
  X(AutoRangingEnabled, Bool) \
  X(AverageModeEnabled, Bool) \
  X(AverageWindowSizePulses, int16_t) \
  X(AverageWindowSizeSeconds, int16_t) \
  X(Backlight, Bool) \
  X(BatchRestartMode, int16_t) \
  X(BatchSizePulses, int32_t) \
  X(BatchSizeSeconds, int32_t) \
  X(HertzMode, Bool) \
  X(HoldMode, Bool) \
  X(LastData, double) \
  X(LastFault, int16_t) \
  X(LastPeriod, double) \
  X(MaxRange, double) \
  X(MaxWavelength, int32_t) \
  X(MeasurementMode, int16_t) \
  X(MeterType, int16_t) \
  X(MinRange, double) \
  X(MinWavelength, int32_t) \
  X(PowerState, Bool) \
  X(ProbeType, int16_t) \
  X(Range, double) \
  X(SpeedupAnalogOutput, Bool) \
  X(SpeedupDigitalDisplay, Bool) \
  X(SpeedupHostData, Bool) \
  X(SpeedupMeter, Bool) \
  X(StatisticsMode, int16_t) \
  X(TriggerLevel, int16_t) \
  X(Wavelength, int32_t)

#define LRD_DECLARE_COMMAND(name, type) virtual void name(type CommandOption) = 0;
#define LRD_DECLARE_SETTING(name, type) virtual type get_##name() = 0;

class _ILRDDevice : public virtual Unknown {
 public:
  virtual void CloseAllUSBDeviceDrivers(int32_t DeviceHandle) = 0;
  virtual void DismissFault() = 0;
  virtual void GetUSBDeviceData(int32_t DeviceHandle) = 0;
  virtual void RestartBatch() = 0;
  virtual void ZeroDevice() = 0;
  virtual void put_DeviceEvents(Ref<_ILRDDeviceEvents> sink) = 0;
  LRD_DEVICE_COMMANDS(LRD_DECLARE_COMMAND)
  LRD_DEVICE_SETTINGS(LRD_DECLARE_SETTING)
  virtual void put_DeviceHandle(int32_t value) = 0;
  virtual int32_t get_DeviceHandle() = 0;
  virtual void put_DeviceIndex(int16_t value) = 0;
  virtual int16_t get_DeviceIndex() = 0;
  virtual void put_SerialNumber(const WString& value) = 0;
  virtual WString get_SerialNumber() = 0;
};

class _ILRDListener : public virtual Unknown {
 public:
  virtual void GetUSBDeviceStatusChange() = 0;
  virtual int16_t get_DeviceIndex() = 0;
  virtual WString get_SerialNumber() = 0;
  virtual void put_DeviceHandle(int32_t value) = 0;
  virtual int32_t get_DeviceHandle() = 0;
};

class _cLRDDevice : public virtual Unknown {
 public:
  virtual Bool get_DeviceIsPresent() = 0;
};

// An enumerator over a collection: the next item, or null at the end.
class Enumerator : public virtual Unknown {
 public:
  virtual Ref<_ILRDDevice> Next() = 0;
};

class _cLRDDevices : public virtual Unknown {
 public:
  virtual Ref<_ILRDDevice> Add(const WString& DeviceIndex, Ref<_ILRDDevice> Device) = 0;
  virtual Ref<_ILRDDevice> Item(const WString& IndexKey) = 0;
  virtual int32_t get_Count() = 0;
  virtual void Remove(const WString& IndexKey) = 0;
  virtual Ref<Enumerator> get_NewEnum() = 0;
  virtual void Clear() = 0;
};

class _cLRDListener : public virtual Unknown {
 public:
  virtual Bool get_DeviceIsPresent() = 0;
  virtual Ref<_cLRDDevices> get_DevicesList() = 0;
  virtual void put_DeviceEvents(Ref<_ILRDDeviceEvents> sink) = 0;
};

class _cLRDScanUSBForChange : public virtual Unknown {
 public:
  virtual void CheckTimer(Ref<_ILRDListener>& ThisListener) = 0;
  virtual void StopTimer() = 0;
};

class _cLRDScanForData : public virtual Unknown {
 public:
  virtual void CheckTimer(Ref<_cLRDDevices>& DevicesList) = 0;
  virtual void StopTimer() = 0;
};

}  // namespace lrd::server
