// Operating-system objects the library uses, with Win32 semantics on every platform.
//
// Contract (what library code may rely on, and nothing more):
// - Handles are opaque; a null handle is "none". CloseHandle drops one reference; an
//   object lives while any handle to it is open (a thread also while it runs).
// - Events are unnamed, auto-reset and created non-signalled: a wait that takes a
//   signalled event consumes the signal, and one SetEvent releases at most one waiter.
// - Mutexes are created by name; every creation under one name yields the same lock.
//   They are owned by the thread that took them and may be taken again by it (each take
//   needs its own release).
// - WaitAny takes the first satisfiable object in index order, so the lowest signalled
//   index wins. A thread handle is signalled once its thread has ended.
// - Every wait limit and sleep is in milliseconds of the process clock (clock.h), so a
//   test on the virtual clock never waits for real time.
// - The last-error code is per thread; failing calls here set it.
#pragma once

#include <cstdint>

namespace lrd::platform {

struct Object;
using Handle = Object*;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr int kMaxWaitObjects = 8;

// Last-error codes the library and its transports speak.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

Handle CreateAutoResetEvent();
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Not initially owned. Sets kErrorAlreadyExists when the name was already in use.
Handle CreateNamedMutex(const char* name);
bool ReleaseMutex(Handle mutex);

// Returns kWaitObject0 + index, kWaitTimeout, or kWaitFailed (null or closed handle,
// bad count). timeoutMs may be kInfinite.
uint32_t WaitOne(Handle object, uint32_t timeoutMs);
uint32_t WaitAny(const Handle* objects, int count, uint32_t timeoutMs);

using ThreadProc = uint32_t (*)(void* arg);
// The new thread takes part in the process clock from the moment it is created.
Handle StartThread(ThreadProc proc, void* arg);

bool CloseHandle(Handle object);

// Sleep(0) yields the processor.
void Sleep(uint32_t ms);

uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace lrd::platform
