// Platform seam on the Windows kernel objects.
//
// Real clock: every call is the kernel's own (events, named mutexes, WaitForMultipleObjects,
// threads, Sleep, the thread's last-error code).
//
// Virtual clock (tests): the objects are still kernel objects and every take is a kernel
// wait with no time limit, but a thread that has to block registers with the clock and
// sleeps on a private wake event. Every signal goes through this seam, which wakes the
// threads waiting on that object to try again; the clock moves only while every
// participant is registered as blocked.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "platform.h"

namespace lrd::platform {

enum class Kind { kEvent, kMutex, kThread };

struct Object {
  Kind kind;
  HANDLE handle;     // the event, the mutex, or for a thread its "ended" event
  HANDLE thread;     // the thread itself
  std::string name;  // mutexes: one name is one lock, whichever handle it came through
  ThreadProc proc;
  void* arg;
  bool counted;
  volatile LONG refs;  // a thread's record is held by its handle and by the running thread
};

namespace {

constexpr int kPending = -1;
constexpr int kTimedOut = -2;
constexpr int kKicked = -3;

struct Waiter {
  const Handle* objects;
  int count;
  bool hasDeadline;
  uint64_t deadline;
  bool countedBlocked;
  int state;
  HANDLE wake;
};

struct Clock {
  CRITICAL_SECTION lock;
  std::vector<Waiter*> waiters;
  volatile LONG isVirtual = 0;
  uint64_t now = 0;
  int participants = 0;
  int blocked = 0;
};

Clock& TheClock() {
  static Clock* clock = [] {
    auto* c = new Clock;
    InitializeCriticalSection(&c->lock);
    return c;
  }();
  return *clock;
}

struct Held {
  Held() { EnterCriticalSection(&TheClock().lock); }
  ~Held() { LeaveCriticalSection(&TheClock().lock); }
};

thread_local bool tParticipant = false;

bool Virtual() { return InterlockedCompareExchange(&TheClock().isVirtual, 0, 0) != 0; }

bool SameObject(const Object* a, const Object* b) {
  if (a == b) return true;
  return a->kind == Kind::kMutex && b->kind == Kind::kMutex && !a->name.empty() && a->name == b->name;
}

// Under the clock's lock.
void Release(Clock& c, size_t index, int state) {
  Waiter* w = c.waiters[index];
  w->state = state;
  if (w->countedBlocked) --c.blocked;
  w->countedBlocked = false;
  c.waiters.erase(c.waiters.begin() + static_cast<std::ptrdiff_t>(index));
  ::SetEvent(w->wake);
}

void KickLocked(Clock& c, Object* changed) {
  for (size_t i = 0; i < c.waiters.size();) {
    Waiter* w = c.waiters[i];
    bool involved = std::any_of(w->objects, w->objects + w->count, [&](Handle o) { return SameObject(o, changed); });
    if (involved) {
      Release(c, i, kKicked);
      continue;
    }
    ++i;
  }
}

void Unref(Object* o) {
  if (InterlockedDecrement(&o->refs) > 0) return;
  ::CloseHandle(o->handle);
  if (o->thread) ::CloseHandle(o->thread);
  delete o;
}

[[noreturn]] void ReportDeadlock(const Clock& c) {
  std::fprintf(stderr,
               "virtual clock: all %d participating threads are blocked and no wait has a "
               "deadline (t=%llu ms): deadlock\n",
               c.participants, static_cast<unsigned long long>(c.now));
  std::abort();
}

void MaybeAdvance(Clock& c) {
  while (Virtual() && c.participants > 0 && c.blocked >= c.participants) {
    bool any = false;
    uint64_t earliest = 0;
    for (Waiter* w : c.waiters) {
      if (w->hasDeadline && (!any || w->deadline < earliest)) {
        earliest = w->deadline;
        any = true;
      }
    }
    if (!any) ReportDeadlock(c);
    c.now = std::max(c.now, earliest);
    for (size_t i = 0; i < c.waiters.size();) {
      if (c.waiters[i]->hasDeadline && c.waiters[i]->deadline <= c.now) {
        Release(c, i, kTimedOut);
        continue;
      }
      ++i;
    }
  }
}

uint32_t TakeNow(const Handle* objects, int count) {
  HANDLE handles[kMaxWaitObjects];
  for (int i = 0; i < count; ++i) handles[i] = objects[i]->handle;
  DWORD r = count == 0 ? WAIT_TIMEOUT : ::WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, 0);
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + static_cast<DWORD>(count)) r -= WAIT_ABANDONED_0;
  return r;
}

uint32_t VirtualWait(const Handle* objects, int count, uint32_t timeoutMs) {
  // A kernel wait leaves the caller's last-error code alone; so does this one.
  const DWORD callersError = ::GetLastError();
  Clock& c = TheClock();
  Waiter w{objects, count, timeoutMs != kInfinite, 0, false, kPending, ::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EnterCriticalSection(&c.lock);
  w.deadline = c.now + timeoutMs;
  uint32_t result;
  for (;;) {
    result = TakeNow(objects, count);
    if (result != WAIT_TIMEOUT) break;
    if (timeoutMs == 0 || w.state == kTimedOut) {
      result = kWaitTimeout;
      break;
    }
    w.state = kPending;
    c.waiters.push_back(&w);
    if (tParticipant) {
      w.countedBlocked = true;
      ++c.blocked;
      MaybeAdvance(c);
    }
    LeaveCriticalSection(&c.lock);
    ::WaitForSingleObject(w.wake, INFINITE);
    EnterCriticalSection(&c.lock);
  }
  LeaveCriticalSection(&c.lock);
  ::CloseHandle(w.wake);
  ::SetLastError(callersError);
  return result;
}

uint32_t WaitImpl(const Handle* objects, int count, uint32_t timeoutMs) {
  if (Virtual()) return VirtualWait(objects, count, timeoutMs);
  if (count == 0) {
    ::Sleep(timeoutMs);
    return kWaitTimeout;
  }
  HANDLE handles[kMaxWaitObjects];
  for (int i = 0; i < count; ++i) handles[i] = objects[i]->handle;
  DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, timeoutMs);
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + static_cast<DWORD>(count)) r -= WAIT_ABANDONED_0;
  return r;
}

DWORD WINAPI ThreadMain(LPVOID arg) {
  auto* o = static_cast<Object*>(arg);
  tParticipant = o->counted;
  DWORD code = o->proc(o->arg);
  // The "ended" event is set under the clock's lock together with the participant count
  // and the wake-ups, so the clock never sees this thread as neither running nor ended.
  {
    Clock& c = TheClock();
    Held held;
    ::SetEvent(o->handle);
    if (o->counted) --c.participants;
    tParticipant = false;
    KickLocked(c, o);
    MaybeAdvance(c);
  }
  Unref(o);
  return code;
}

Object* Wrap(Kind kind, HANDLE h) {
  if (h == nullptr) return nullptr;
  return new Object{kind, h, nullptr, {}, nullptr, nullptr, false, 1};
}

}  // namespace

Handle CreateAutoResetEvent() { return Wrap(Kind::kEvent, ::CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

bool SetEvent(Handle event) {
  if (event == nullptr || event->kind != Kind::kEvent) {
    ::SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!Virtual()) return ::SetEvent(event->handle) != FALSE;
  // Under the clock's lock, where waiters take: once set, the event may be taken, and its
  // handle closed, by a waiter that then returns.
  Held held;
  bool ok = ::SetEvent(event->handle) != FALSE;
  if (ok) KickLocked(TheClock(), event);
  return ok;
}

bool ResetEvent(Handle event) {
  if (event == nullptr || event->kind != Kind::kEvent) {
    ::SetLastError(kErrorInvalidHandle);
    return false;
  }
  return ::ResetEvent(event->handle) != FALSE;
}

Handle CreateNamedMutex(const char* name) {
  HANDLE h = ::CreateMutexA(nullptr, FALSE, name && *name ? name : nullptr);
  DWORD error = ::GetLastError();
  Object* o = Wrap(Kind::kMutex, h);
  if (o != nullptr && name != nullptr) o->name = name;
  ::SetLastError(error);
  return o;
}

bool ReleaseMutex(Handle mutex) {
  if (mutex == nullptr || mutex->kind != Kind::kMutex) {
    ::SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!Virtual()) return ::ReleaseMutex(mutex->handle) != FALSE;
  Held held;
  bool ok = ::ReleaseMutex(mutex->handle) != FALSE;
  if (ok) KickLocked(TheClock(), mutex);
  return ok;
}

uint32_t WaitOne(Handle object, uint32_t timeoutMs) { return WaitAny(&object, 1, timeoutMs); }

uint32_t WaitAny(const Handle* objects, int count, uint32_t timeoutMs) {
  if (objects == nullptr || count < 1 || count > kMaxWaitObjects ||
      std::find(objects, objects + count, nullptr) != objects + count) {
    ::SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  return WaitImpl(objects, count, timeoutMs);
}

Handle StartThread(ThreadProc proc, void* arg) {
  HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ended == nullptr) return nullptr;
  auto* o = new Object{Kind::kThread, ended, nullptr, {}, proc, arg, true, 2};
  {
    Held held;
    ++TheClock().participants;  // counted before it runs, so the clock cannot skip its start
  }
  o->thread = ::CreateThread(nullptr, 0, ThreadMain, o, 0, nullptr);
  if (o->thread == nullptr) {
    DWORD error = ::GetLastError();
    {
      Held held;
      --TheClock().participants;
    }
    ::CloseHandle(ended);
    delete o;
    ::SetLastError(error);
    return nullptr;
  }
  return o;
}

bool CloseHandle(Handle object) {
  if (object == nullptr) {
    ::SetLastError(kErrorInvalidHandle);
    return false;
  }
  Unref(object);
  return true;
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    ::Sleep(0);
    return;
  }
  WaitImpl(nullptr, 0, ms);
}

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

}  // namespace lrd::platform

namespace lrd::clock {

using platform::TheClock;

uint64_t NowMs() {
  if (!platform::Virtual()) return ::GetTickCount64();
  platform::Held held;
  return TheClock().now;
}

void UseReal() { InterlockedExchange(&TheClock().isVirtual, 0); }
void UseVirtual() { InterlockedExchange(&TheClock().isVirtual, 1); }
bool IsVirtual() { return platform::Virtual(); }

void JoinClock() {
  platform::Held held;
  if (platform::tParticipant) return;
  platform::tParticipant = true;
  ++TheClock().participants;
}

void LeaveClock() {
  platform::Held held;
  if (!platform::tParticipant) return;
  platform::tParticipant = false;
  --TheClock().participants;
  platform::MaybeAdvance(TheClock());
}

}  // namespace lrd::clock
