#include "scanners.h"

namespace lrd::server {

namespace {

Ref<PeriodicTimer> StartTimer(ICcrpTimerNotify* target, int32_t interval, int32_t resolution) {
  Ref<PeriodicTimer> timer = CreateTimer();
  timer->put_Mode(1);
  timer->put_Interval(interval);
  timer->put_Notify(target);
  timer->put_Resolution(resolution);
  timer->put_Enabled(kTrue);
  return timer;
}

void Stop(Ref<PeriodicTimer>& timer) {
  if (!timer) return;
  timer->put_Enabled(kFalse);
  timer = nullptr;
}

}  // namespace

void cLRDScanUSBForChange::CheckTimer(Ref<_ILRDListener>& listener) {
  TargetListener = listener;
  if (TimerStarted != 0) return;
  TimerObject = StartTimer(this, 1000, 10);
  TimerStarted = 1;
}

void cLRDScanUSBForChange::StopTimer() {
  Stop(TimerObject);
  TargetListener = nullptr;
}

void cLRDScanUSBForChange::Timer(int32_t) {
  // A tick already due when the scanner was stopped finds no listener: a failed tick.
  if (!TargetListener) throw ObjectNotSet();
  TargetListener->GetUSBDeviceStatusChange();
}

void cLRDScanForData::CheckTimer(Ref<_cLRDDevices>& devices) {
  TargetDevices = devices;
  if (TimerStarted != 0) return;
  TimerObject = StartTimer(this, 10, 1);
  TimerStarted = 1;
}

void cLRDScanForData::StopTimer() {
  Stop(TimerObject);
  CurrentDevice = nullptr;
}

void cLRDScanForData::Timer(int32_t) {
  if (!TargetDevices) throw ObjectNotSet();
  if (TargetDevices->get_Count() == 0) return;
  Ref<Enumerator> walk = TargetDevices->get_NewEnum();
  while ((CurrentDevice = walk->Next())) {
    int32_t handle = CurrentDevice->get_DeviceHandle();
    CurrentDevice->GetUSBDeviceData(handle);
  }
}

}  // namespace lrd::server
