// A client sink's properties as plain fields: what every sink of ours keeps the same way,
// so each one only writes the four reports it cares about.
#pragma once

#include "server/core/interfaces.h"

namespace lrd::server::bench {

class SinkFields : public Object<_ILRDDeviceEvents> {
 public:
  void put_CallbackEvent(const WString& v) override { event = v; }
  WString get_CallbackEvent() override { return event; }
  void put_CallbackMessage(const WString& v) override { message = v; }
  WString get_CallbackMessage() override { return message; }
  void put_DeviceIndex(int16_t v) override { index = v; }
  int16_t get_DeviceIndex() override { return index; }
  void put_SerialNumber(const WString& v) override { serial = v; }
  WString get_SerialNumber() override { return serial; }
  void put_ZeroDeviceTimeoutCounter(int16_t v) override { counter = v; }

  WString event;
  WString message;
  WString serial;
  int16_t index = 0;
  int16_t counter = 0;
};

}  // namespace lrd::server::bench
