// Platform seam on standard C++ primitives, with the process clock built in: one lock
// guards every object and the clock, so that "every participant is blocked" is decided
// in the same critical section that blocks or wakes a thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "platform.h"

namespace lrd::platform {

enum class Kind { kEvent, kMutex, kThread };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
  int refs = 1;
  // Event: set; thread: ended. Atomic because ResetEvent writes it without the world lock.
  std::atomic<bool> signalled{false};
  std::atomic<int> waiting{0};  // waits registered on this object
  std::thread::id owner{};  // mutex
  int depth = 0;
  std::string name;
};

namespace {

constexpr int kPending = -1;
constexpr int kTimedOut = -2;
constexpr int kSpinsBeforeParking = 50;

struct Waiter {
  const Handle* objects = nullptr;
  int count = 0;
  std::thread::id thread;
  bool hasDeadline = false;
  uint64_t virtualDeadline = 0;
  std::chrono::steady_clock::time_point realDeadline;
  bool countedBlocked = false;
  int result = kPending;
  std::condition_variable cv;
};

struct World {
  std::mutex lock;
  std::vector<Waiter*> waiters;  // oldest first: wake-ups are first come, first served
  std::map<std::string, Object*> named;
  std::atomic<bool> isVirtual{false};  // written under the lock; read bare for real time
  uint64_t virtualNow = 0;
  int participants = 0;
  int blocked = 0;
};

// Never destroyed: detached threads may still be finishing while statics are torn down.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

thread_local uint32_t tLastError = kErrorSuccess;
thread_local bool tParticipant = false;

bool TryTake(Object* o, std::thread::id self) {
  switch (o->kind) {
    case Kind::kEvent:
      return o->signalled.exchange(false);
    case Kind::kMutex:
      if (o->depth != 0 && o->owner != self) return false;
      o->owner = self;
      ++o->depth;
      return true;
    case Kind::kThread:
      return o->signalled;
  }
  return false;
}

bool TrySatisfy(Waiter* w) {
  for (int i = 0; i < w->count; ++i) {
    if (TryTake(w->objects[i], w->thread)) {
      w->result = i;
      return true;
    }
  }
  return false;
}

void Register(Waiter* w, int delta) {
  for (int i = 0; i < w->count; ++i) w->objects[i]->waiting.fetch_add(delta);
}

void Finish(World& world, size_t index, int result) {
  Waiter* w = world.waiters[index];
  Register(w, -1);
  w->result = result;
  if (w->countedBlocked) --world.blocked;
  world.waiters.erase(world.waiters.begin() + static_cast<std::ptrdiff_t>(index));
  w->cv.notify_one();
}

// Called after an object may have become takeable.
void Kick(World& world, Object* changed) {
  for (size_t i = 0; i < world.waiters.size();) {
    Waiter* w = world.waiters[i];
    bool involved = std::find(w->objects, w->objects + w->count, changed) != w->objects + w->count;
    if (involved && TrySatisfy(w)) {
      Finish(world, i, w->result);
      continue;
    }
    ++i;
  }
}

[[noreturn]] void ReportDeadlock(const World& world) {
  std::fprintf(stderr,
               "virtual clock: all %d participating threads are blocked and no wait has a "
               "deadline (t=%llu ms): deadlock\n",
               world.participants, static_cast<unsigned long long>(world.virtualNow));
  std::abort();
}

// The discrete-event step: while every participant is blocked, jump to the earliest
// deadline and time out whatever waits end there.
void MaybeAdvance(World& world) {
  while (world.isVirtual && world.participants > 0 && world.blocked >= world.participants) {
    bool any = false;
    uint64_t earliest = 0;
    for (Waiter* w : world.waiters) {
      if (w->hasDeadline && (!any || w->virtualDeadline < earliest)) {
        earliest = w->virtualDeadline;
        any = true;
      }
    }
    if (!any) ReportDeadlock(world);
    world.virtualNow = std::max(world.virtualNow, earliest);
    for (size_t i = 0; i < world.waiters.size();) {
      Waiter* w = world.waiters[i];
      if (w->hasDeadline && w->virtualDeadline <= world.virtualNow) {
        Finish(world, i, kTimedOut);
        continue;
      }
      ++i;
    }
  }
}

void Unref(World& world, Object* o) {
  if (--o->refs > 0) return;
  if (o->kind == Kind::kMutex && !o->name.empty()) world.named.erase(o->name);
  delete o;
}

uint32_t WaitImpl(const Handle* objects, int count, uint32_t timeoutMs) {
  World& world = TheWorld();
  std::unique_lock<std::mutex> held(world.lock);
  Waiter w;
  w.objects = objects;
  w.count = count;
  w.thread = std::this_thread::get_id();
  if (TrySatisfy(&w)) return kWaitObject0 + static_cast<uint32_t>(w.result);
  if (timeoutMs == 0) return kWaitTimeout;
  // Registered before the last look, so that a SetEvent that skips the lock either sees
  // this wait or has already set what the look finds.
  Register(&w, +1);
  if (TrySatisfy(&w)) {
    Register(&w, -1);
    return kWaitObject0 + static_cast<uint32_t>(w.result);
  }
  // Locks are held for a few copies at a time: spinning briefly beats parking the
  // thread and waking it again, which costs two context switches per hand-over.
  if (!world.isVirtual && std::any_of(objects, objects + count, [](Handle o) { return o->kind == Kind::kMutex; })) {
    for (int spin = 0; spin < kSpinsBeforeParking; ++spin) {
      held.unlock();
      std::this_thread::yield();
      held.lock();
      if (TrySatisfy(&w)) {
        Register(&w, -1);
        return kWaitObject0 + static_cast<uint32_t>(w.result);
      }
    }
  }
  w.hasDeadline = timeoutMs != kInfinite;
  if (world.isVirtual) {
    w.virtualDeadline = world.virtualNow + timeoutMs;
  } else if (w.hasDeadline) {
    w.realDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  world.waiters.push_back(&w);
  if (world.isVirtual && tParticipant) {
    w.countedBlocked = true;
    ++world.blocked;
    MaybeAdvance(world);
  }
  while (w.result == kPending) {
    if (!world.isVirtual && w.hasDeadline) {
      if (w.cv.wait_until(held, w.realDeadline) == std::cv_status::timeout &&
          w.result == kPending) {
        auto it = std::find(world.waiters.begin(), world.waiters.end(), &w);
        Finish(world, static_cast<size_t>(it - world.waiters.begin()), kTimedOut);
      }
    } else {
      w.cv.wait(held);
    }
  }
  if (w.result == kTimedOut) return kWaitTimeout;
  return kWaitObject0 + static_cast<uint32_t>(w.result);
}

uint64_t RealNowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

Handle CreateAutoResetEvent() {
  try {
    return new Object(Kind::kEvent);
  } catch (...) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

bool SetEvent(Handle event) {
  if (event == nullptr || event->kind != Kind::kEvent) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Under the lock: once the signal is visible, a waiter may take it, return and close
  // the event, so nothing may touch the object after the lock is released.
  World& world = TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  event->signalled.store(true);
  if (event->waiting.load() != 0) Kick(world, event);
  return true;
}

bool ResetEvent(Handle event) {
  if (event == nullptr || event->kind != Kind::kEvent) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  event->signalled.store(false);
  return true;
}

Handle CreateNamedMutex(const char* name) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  std::string key = name ? name : "";
  if (!key.empty()) {
    auto it = world.named.find(key);
    if (it != world.named.end()) {
      ++it->second->refs;
      SetLastError(kErrorAlreadyExists);
      return it->second;
    }
  }
  try {
    auto* o = new Object(Kind::kMutex);
    o->name = key;
    if (!key.empty()) world.named.emplace(key, o);
    SetLastError(kErrorSuccess);
    return o;
  } catch (...) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

bool ReleaseMutex(Handle mutex) {
  if (mutex == nullptr || mutex->kind != Kind::kMutex) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  World& world = TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  if (mutex->depth == 0 || mutex->owner != std::this_thread::get_id()) {
    SetLastError(288);  // not the owner
    return false;
  }
  if (--mutex->depth == 0) {
    mutex->owner = {};
    Kick(world, mutex);
  }
  return true;
}

uint32_t WaitOne(Handle object, uint32_t timeoutMs) { return WaitAny(&object, 1, timeoutMs); }

uint32_t WaitAny(const Handle* objects, int count, uint32_t timeoutMs) {
  if (objects == nullptr || count < 1 || count > kMaxWaitObjects ||
      std::find(objects, objects + count, nullptr) != objects + count) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  return WaitImpl(objects, count, timeoutMs);
}

Handle StartThread(ThreadProc proc, void* arg) {
  World& world = TheWorld();
  Object* o = nullptr;
  try {
    o = new Object(Kind::kThread);
  } catch (...) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  o->refs = 2;  // the handle, and the running thread
  {
    std::lock_guard<std::mutex> held(world.lock);
    ++world.participants;  // counted before it runs, so the clock cannot skip its start
  }
  try {
    std::thread([o, proc, arg] {
      tParticipant = true;
      proc(arg);
      World& w = TheWorld();
      std::lock_guard<std::mutex> held(w.lock);
      tParticipant = false;
      o->signalled = true;
      Kick(w, o);
      --w.participants;
      MaybeAdvance(w);
      Unref(w, o);
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> held(world.lock);
    --world.participants;
    delete o;
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return o;
}

bool CloseHandle(Handle object) {
  if (object == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  World& world = TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  Unref(world, object);
  return true;
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  WaitImpl(nullptr, 0, ms);
}

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t code) { tLastError = code; }

}  // namespace lrd::platform

namespace lrd::clock {

uint64_t NowMs() {
  auto& world = platform::TheWorld();
  if (!world.isVirtual.load(std::memory_order_relaxed)) return platform::RealNowMs();
  std::lock_guard<std::mutex> held(world.lock);
  return world.virtualNow;
}

void UseReal() {
  auto& world = platform::TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  world.isVirtual = false;
}

void UseVirtual() {
  auto& world = platform::TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  world.isVirtual = true;
}

bool IsVirtual() {
  auto& world = platform::TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  return world.isVirtual;
}

void JoinClock() {
  auto& world = platform::TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  if (platform::tParticipant) return;
  platform::tParticipant = true;
  ++world.participants;
}

void LeaveClock() {
  auto& world = platform::TheWorld();
  std::lock_guard<std::mutex> held(world.lock);
  if (!platform::tParticipant) return;
  platform::tParticipant = false;
  --world.participants;
  platform::MaybeAdvance(world);
}

}  // namespace lrd::clock
