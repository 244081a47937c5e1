// The server's way to the library: its entry points, each resolved by name on its first
// call from the library loaded by the name "Lumorand2Lib" (decorated names on 32-bit
// Windows, plain names elsewhere), the address cached. A library that does not load, or
// an entry it lacks, makes that call a runtime failure; the next call tries again.
// Tests supply a table of their own instead.
#pragma once

#include <cstddef>

#include "library/lrdlib.h"
#include "server/core/types.h"

namespace lrd::server {

struct LibraryTable {
  int32_t(LRD_CALL* OpenDriver)(int32_t) = nullptr;
  int16_t(LRD_CALL* CloseDriver)(int32_t) = nullptr;
  int16_t(LRD_CALL* GetStatusChangeList)(StatusChange*) = nullptr;
  int16_t(LRD_CALL* GetDataCount)(int32_t, int16_t*) = nullptr;
  int16_t(LRD_CALL* GetData)(int32_t, DataPacket*, int16_t*) = nullptr;
  int16_t(LRD_CALL* DataPacketIsOverrange)(const DataPacket*) = nullptr;
  int16_t(LRD_CALL* DataPacketIsAttention)(const DataPacket*) = nullptr;
  int16_t(LRD_CALL* DataWasDropped)(const DataPacket*) = nullptr;
  int16_t(LRD_CALL* Sync)(int32_t) = nullptr;
  int16_t(LRD_CALL* GetInstrumentState)(int32_t, InstrumentState*) = nullptr;
  int16_t(LRD_CALL* GetInstrumentState2)(int32_t, InstrumentState2*) = nullptr;
  int16_t(LRD_CALL* PackagedSendReply)(int32_t, const char*, char*, int16_t*) = nullptr;
  int16_t(LRD_CALL* ZeroStart)(int32_t) = nullptr;
  int16_t(LRD_CALL* GetZeroReply)(int32_t) = nullptr;
  int16_t(LRD_CALL* SendCommand)(int32_t, const char*) = nullptr;
  int16_t(LRD_CALL* GetSerialNumber)(int32_t, char*, int16_t*) = nullptr;
  void(LRD_CALL* Sleep)(uint32_t) = nullptr;  // the platform's, not the library's
};

// The library's entry points as the server calls them. Each throws RuntimeError when its
// entry cannot be resolved.
namespace lib {
int32_t OpenDriver(int16_t deviceNumber);
int16_t CloseDriver(int32_t handle);
int16_t GetStatusChangeList(StatusChange* list);
int16_t GetData(int32_t handle, DataPacket* packets, int16_t* count);
int16_t DataPacketIsOverrange(const DataPacket* packet);
int16_t DataPacketIsAttention(const DataPacket* packet);
int16_t DataWasDropped(const DataPacket* packet);
int16_t Sync(int32_t handle);
int16_t GetInstrumentState2(int32_t handle, InstrumentState2* record);
int16_t PackagedSendReply(int32_t handle, const char* command, char* reply, int16_t* length);
int16_t ZeroStart(int32_t handle);
int16_t GetZeroReply(int32_t handle);
int16_t SendCommand(int32_t handle, const char* command);
int16_t GetSerialNumber(int32_t handle, char* buffer, int16_t* length);
void Sleep(uint32_t ms);
}  // namespace lib

// Replaces resolution by name with a table of the caller's (null: back to the library);
// the cache is dropped either way. An entry the table leaves null fails as a missing one.
void UseLibraryTable(const LibraryTable* table);

// The reply buffer's bytes as text, one character per byte, zero bytes included, cut to
// `length` characters. A negative length is a runtime failure.
WString ByteArrayToString(const uint8_t* bytes, size_t size, int16_t length);

}  // namespace lrd::server
