// The real library, linked in, as the bindings' table, with the clock's sleep.
#pragma once

#include "library/lrdlib.h"
#include "library/platform/platform.h"
#include "library/src/state.h"
#include "lrdsim/bench.h"
#include "server/bindings/bindings.h"

namespace lrd::server::testing {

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

}  // namespace lrd::server::testing
