// The Windows timer seam on real time: each test runs its thread's message loop for a
// bounded time and counts ticks with room for the OS timer's jitter.
#include "server/com/win_timer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "server/core/timer.h"

namespace lrd::server {
namespace {

using Clock = std::chrono::steady_clock;

// This thread's message loop, for `ms` or until `done` holds.
bool PumpUntil(int ms, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
  }
}

void Pump(int ms) {
  PumpUntil(ms, [] { return false; });
}

// What a target saw; it outlives the target so that a test can read it afterwards.
struct Probe {
  int ticks = 0;
  int32_t lastMilliseconds = 0;
  std::set<DWORD> threads;
  bool destroyed = false;
};

class Target : public Object<ICcrpTimerNotify> {
 public:
  explicit Target(Probe& probe, std::function<void()> onTick = nullptr) : probe_(probe), onTick_(std::move(onTick)) {}
  ~Target() override { probe_.destroyed = true; }
  void Timer(int32_t milliseconds) override {
    ++probe_.ticks;
    probe_.lastMilliseconds = milliseconds;
    probe_.threads.insert(GetCurrentThreadId());
    if (onTick_) onTick_();
  }

 private:
  Probe& probe_;
  std::function<void()> onTick_;
};

// In the scanners' order: mode, interval, notify, resolution, then enabled.
Ref<PeriodicTimer> Start(Ref<ICcrpTimerNotify> target, int32_t interval) {
  Ref<PeriodicTimer> timer = CreateTimer();
  timer->put_Mode(1);
  timer->put_Interval(interval);
  timer->put_Notify(std::move(target));
  timer->put_Resolution(1);
  timer->put_Enabled(kTrue);
  return timer;
}

TEST(WinTimer, TicksComeOnTheCreatingThreadAtTheIntervalOnceEnabled) {
  Probe probe;
  Ref<PeriodicTimer> timer = CreateTimer();
  timer->put_Mode(1);
  timer->put_Interval(20);
  timer->put_Notify(Make<Target>(probe));
  timer->put_Resolution(1);
  Pump(80);
  EXPECT_EQ(probe.ticks, 0) << "ticks before the timer was enabled";

  timer->put_Enabled(kTrue);
  Pump(200);
  EXPECT_GE(probe.ticks, 3);
  EXPECT_LE(probe.ticks, 13) << "ticking faster than the 20 ms interval";
  EXPECT_EQ(probe.lastMilliseconds, 20);
  EXPECT_EQ(probe.threads, std::set<DWORD>{GetCurrentThreadId()});
}

TEST(WinTimer, DisablingStopsTicksAtOnceAndDropsTheTarget) {
  Probe probe;
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe), 20);
  ASSERT_TRUE(PumpUntil(500, [&] { return probe.ticks >= 2; }));

  timer->put_Enabled(kFalse);
  EXPECT_TRUE(probe.destroyed) << "the disabled timer still holds its target";
  const int ticks = probe.ticks;
  Pump(120);
  EXPECT_EQ(probe.ticks, ticks);

  // The same timer object starts again with a new target, once enabled again.
  Probe again;
  timer->put_Notify(Make<Target>(again));
  Pump(80);
  EXPECT_EQ(again.ticks, 0) << "a disabled timer went on ticking";
  timer->put_Enabled(kTrue);
  EXPECT_TRUE(PumpUntil(500, [&] { return again.ticks >= 2; }));
}

TEST(WinTimer, AnIntervalChangeTakesEffectAtOnce) {
  Probe probe;
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe), 1000);
  Pump(100);
  EXPECT_EQ(probe.ticks, 0);

  timer->put_Interval(20);
  Pump(200);
  EXPECT_GE(probe.ticks, 3);
  EXPECT_EQ(probe.lastMilliseconds, 20);

  timer->put_Interval(1000);
  const int ticks = probe.ticks;
  Pump(150);
  EXPECT_LE(probe.ticks, ticks + 1) << "the 20 ms interval went on after the change";
}

TEST(WinTimer, TwoTimersOnOneThreadRunIndependently) {
  Probe a, b;
  Ref<PeriodicTimer> timerA = Start(Make<Target>(a), 20);
  Ref<PeriodicTimer> timerB = Start(Make<Target>(b), 30);
  ASSERT_TRUE(PumpUntil(500, [&] { return a.ticks >= 3 && b.ticks >= 3; }));
  EXPECT_EQ(a.lastMilliseconds, 20);
  EXPECT_EQ(b.lastMilliseconds, 30);

  timerA->put_Enabled(kFalse);
  int ticksA = a.ticks, ticksB = b.ticks;
  Pump(150);
  EXPECT_EQ(a.ticks, ticksA);
  EXPECT_GE(b.ticks, ticksB + 2) << "disabling one timer stopped the other";
  EXPECT_FALSE(b.destroyed);

  timerB = nullptr;
  EXPECT_TRUE(b.destroyed);
  Probe a2;
  timerA->put_Notify(Make<Target>(a2));
  timerA->put_Enabled(kTrue);
  ticksB = b.ticks;
  EXPECT_TRUE(PumpUntil(500, [&] { return a2.ticks >= 3; })) << "destroying one timer stopped the other";
  EXPECT_EQ(b.ticks, ticksB);
}

TEST(WinTimer, AFailingTargetIsCalledAgainAndEachFailureCounted) {
  Probe probe;
  const uint64_t failedBefore = FailedTimerTicks();
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe, [] { throw ObjectNotSet(); }), 20);
  Pump(200);
  EXPECT_GE(probe.ticks, 3);
  EXPECT_EQ(FailedTimerTicks() - failedBefore, static_cast<uint64_t>(probe.ticks));
}

TEST(WinTimer, DestroyingTheTimerStopsItAndReleasesTheTarget) {
  Probe probe;
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe), 20);
  ASSERT_TRUE(PumpUntil(500, [&] { return probe.ticks >= 1; }));
  timer = nullptr;
  EXPECT_TRUE(probe.destroyed);
  const int ticks = probe.ticks;
  Pump(120);
  EXPECT_EQ(probe.ticks, ticks);
}

TEST(WinTimer, ATickIsNotReenteredByAMessageLoopInsideIt) {
  // A tick that pumps (as an outgoing call from an apartment does) lets other timers
  // tick, but not its own.
  Probe other;
  int depth = 0, deepest = 0, otherTicksInside = 0;
  Probe probe;
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe,
                                                [&] {
                                                  deepest = std::max(deepest, ++depth);
                                                  const int before = other.ticks;
                                                  Pump(70);
                                                  otherTicksInside += other.ticks - before;
                                                  --depth;
                                                }),
                                   20);
  Ref<PeriodicTimer> otherTimer = Start(Make<Target>(other), 20);
  Pump(300);
  EXPECT_GE(probe.ticks, 2);
  EXPECT_EQ(deepest, 1);
  EXPECT_GE(otherTicksInside, 2) << "the nested message loop did not run timers at all";
}

// Holds its own timer and, like a scanner stopped from its own tick, disables and
// releases it inside the tick; the timer held the last reference to the target.
class StopsItself : public Target {
 public:
  explicit StopsItself(Probe& probe) : Target(probe, [this] {
    own->put_Enabled(kFalse);
    own = nullptr;
  }) {}
  Ref<PeriodicTimer> own;
};

TEST(WinTimer, ATickMayDisableAndReleaseItsOwnTimer) {
  Probe probe;
  {
    Ref<StopsItself> target = Make<StopsItself>(probe);
    target->own = Start(target, 20);
  }
  Pump(150);
  EXPECT_EQ(probe.ticks, 1);
  EXPECT_TRUE(probe.destroyed);

  // The thread's timers work again afterwards.
  Probe next;
  Ref<PeriodicTimer> timer = Start(Make<Target>(next), 20);
  EXPECT_TRUE(PumpUntil(500, [&] { return next.ticks >= 2; }));
}

TEST(WinTimer, EachThreadGetsTimersOfItsOwn) {
  Probe mainProbe, workerProbe;
  Ref<PeriodicTimer> mainTimer = Start(Make<Target>(mainProbe), 20);
  DWORD workerId = 0;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    Ref<PeriodicTimer> timer = Start(Make<Target>(workerProbe), 20);
    Pump(200);
  });
  worker.join();
  EXPECT_GE(workerProbe.ticks, 3);
  EXPECT_EQ(workerProbe.threads, std::set<DWORD>{workerId});
  EXPECT_TRUE(workerProbe.destroyed);
  EXPECT_EQ(mainProbe.ticks, 0) << "the main thread's timer ticked on another thread";

  Pump(200);
  EXPECT_GE(mainProbe.ticks, 3);
  EXPECT_EQ(mainProbe.threads, std::set<DWORD>{GetCurrentThreadId()});
}

TEST(WinTimer, ATimerIsSetOnItsOwnThreadOnlyAndMayBeReleasedElsewhere) {
  Probe probe;
  Ref<PeriodicTimer> timer = Start(Make<Target>(probe), 20);
  ASSERT_TRUE(PumpUntil(500, [&] { return probe.ticks >= 1; }));

  bool refused = false;
  std::thread worker([&, held = std::move(timer)]() mutable {
    try {
      held->put_Interval(50);
    } catch (const RuntimeError&) {
      refused = true;
    }
    held = nullptr;  // the last reference, released off the timer's thread
  });
  worker.join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(probe.destroyed) << "the target was released off its thread";

  // The timer's own thread kills it at its next message, before any further tick.
  const int ticks = probe.ticks;
  Pump(100);
  EXPECT_TRUE(probe.destroyed);
  EXPECT_EQ(probe.ticks, ticks);
}

}  // namespace
}  // namespace lrd::server
