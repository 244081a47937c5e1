// The three interface classes: creatable objects whose every method does nothing and
// whose every get returns 0, False or "". Their behaviour comes from the classes that
// implement their interfaces (cLRDDevice, cLRDListener) and from the client.
#pragma once

#include "interfaces.h"

namespace lrd::server {

class ILRDDevice : public Object<_ILRDDevice> {
 public:
  void CloseAllUSBDeviceDrivers(int32_t) override {}
  void DismissFault() override {}
  void GetUSBDeviceData(int32_t) override {}
  void RestartBatch() override {}
  void ZeroDevice() override {}
  void put_DeviceEvents(Ref<_ILRDDeviceEvents>) override {}
#define LRD_EMPTY_COMMAND(name, type) \
  void name(type) override {}
  LRD_DEVICE_COMMANDS(LRD_EMPTY_COMMAND)
#undef LRD_EMPTY_COMMAND
#define LRD_EMPTY_SETTING(name, type) \
  type get_##name() override { return type{}; }
  LRD_DEVICE_SETTINGS(LRD_EMPTY_SETTING)
#undef LRD_EMPTY_SETTING
  void put_DeviceHandle(int32_t) override {}
  int32_t get_DeviceHandle() override { return 0; }
  void put_DeviceIndex(int16_t) override {}
  int16_t get_DeviceIndex() override { return 0; }
  void put_SerialNumber(const WString&) override {}
  WString get_SerialNumber() override { return {}; }
};

class ILRDListener : public Object<_ILRDListener> {
 public:
  void GetUSBDeviceStatusChange() override {}
  int16_t get_DeviceIndex() override { return 0; }
  WString get_SerialNumber() override { return {}; }
  void put_DeviceHandle(int32_t) override {}
  int32_t get_DeviceHandle() override { return 0; }
};

// Reports sent to an object of this class are lost.
class ILRDDeviceEvents : public Object<_ILRDDeviceEvents> {
 public:
  void DisplayErrorToClient() override {}
  void NotifyData(Ref<_ILRDDeviceEvents>) override {}
  void NotifyDeviceStatus(Ref<_ILRDDeviceEvents>, Ref<_cLRDDevices>) override {}
  void DisplayZeroDeviceProgressToClient() override {}
  void put_CallbackEvent(const WString&) override {}
  WString get_CallbackEvent() override { return {}; }
  void put_CallbackMessage(const WString&) override {}
  WString get_CallbackMessage() override { return {}; }
  void put_DeviceIndex(int16_t) override {}
  int16_t get_DeviceIndex() override { return 0; }
  void put_SerialNumber(const WString&) override {}
  WString get_SerialNumber() override { return {}; }
  void put_ZeroDeviceTimeoutCounter(int16_t) override {}
};

}  // namespace lrd::server
