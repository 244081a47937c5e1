// The real library, linked in, as the bindings' table, with the clock's sleep; and the
// server road a client starts over it.
#pragma once

#include "library/lrdlib.h"
#include "library/platform/platform.h"
#include "library/src/state.h"
#include "lrdsim/bench.h"
#include "server/bindings/bindings.h"
#include "server/core/apartment.h"
#include "server/core/listener.h"
#include "server/core/scanners.h"

namespace lrd::server::bench {

inline void LRD_CALL ClockSleep(uint32_t ms) { lrd::platform::Sleep(ms); }

inline LibraryTable StaticLibrary() {
  LibraryTable t;
  t.OpenDriver = &lrdLibOpenDriver;
  t.CloseDriver = &lrdLibCloseDriver;
  t.GetStatusChangeList = &lrdLibGetStatusChangeList;
  t.GetDataCount = &lrdLibGetDataCount;
  t.GetData = &lrdLibGetData;
  t.DataPacketIsOverrange = &lrdLibDataPacketIsOverrange;
  t.DataPacketIsAttention = &lrdLibDataPacketIsAttention;
  t.DataWasDropped = &lrdLibDataWasDropped;
  t.Sync = &lrdLibSync;
  t.GetInstrumentState = &lrdLibGetInstrumentState;
  t.GetInstrumentState2 = &lrdLibGetInstrumentState2;
  t.PackagedSendReply = &lrdLibPackagedSendReply;
  t.ZeroStart = &lrdLibZeroStart;
  t.GetZeroReply = &lrdLibGetZeroReply;
  t.SendCommand = &lrdLibSendCommand;
  t.GetSerialNumber = &lrdLibGetSerialNumber;
  t.Sleep = &ClockSleep;
  return t;
}

// Listener, client sink and both scanners, started on an apartment as a client does.
// The sink keeps a reference to the device list (`devices`) to read readings back.
template <class SinkT>
struct Road {
  Apartment apartment;
  Ref<cLRDListener> listener;
  Ref<SinkT> sink;
  Ref<cLRDScanUSBForChange> attach;
  Ref<cLRDScanForData> data;

  void Start() {
    apartment.Invoke([&] {
      listener = Make<cLRDListener>();
      sink = Ref<SinkT>(new SinkT);
      sink->devices = listener->get_DevicesList();
      listener->put_DeviceEvents(sink);
      attach = Make<cLRDScanUSBForChange>();
      data = Make<cLRDScanForData>();
      Ref<_ILRDListener> l = listener;
      attach->CheckTimer(l);
      Ref<_cLRDDevices> list = listener->get_DevicesList();
      data->CheckTimer(list);
    });
  }
  // On the apartment's thread only.
  void StopScannersHere() {
    attach->StopTimer();
    data->StopTimer();
  }
  void StopScanners() {
    apartment.Invoke([&] { StopScannersHere(); });
  }
  void Release() {
    apartment.Invoke([&] {
      sink->devices = nullptr;  // the client's own reference: the device objects hold the sink
      data = nullptr;
      attach = nullptr;
      listener = nullptr;
      sink = nullptr;
    });
  }
};

}  // namespace lrd::server::bench
