// The two polling scanners: attach and detach every 1000 ms, measurement data every 10 ms.
#pragma once

#include "interfaces.h"
#include "timer.h"

namespace lrd::server {

class cLRDScanUSBForChange : public Object<_cLRDScanUSBForChange, ICcrpTimerNotify> {
 public:
  void CheckTimer(Ref<_ILRDListener>& ThisListener) override;
  void StopTimer() override;
  void Timer(int32_t Milliseconds) override;

 private:
  Ref<PeriodicTimer> TimerObject;
  Ref<_ILRDListener> TargetListener;
  int16_t TimerStarted = 0;
};

class cLRDScanForData : public Object<_cLRDScanForData, ICcrpTimerNotify> {
 public:
  void CheckTimer(Ref<_cLRDDevices>& DevicesList) override;
  void StopTimer() override;
  void Timer(int32_t Milliseconds) override;

 private:
  Ref<PeriodicTimer> TimerObject;
  Ref<_cLRDDevices> TargetDevices;
  Ref<_ILRDDevice> CurrentDevice;
  int16_t TimerStarted = 0;
};

}  // namespace lrd::server
