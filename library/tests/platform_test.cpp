// The platform seam's semantics, on whichever implementation is built, with real
// threads on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "library/platform/clock.h"
#include "library/platform/platform.h"

namespace {

using namespace lrd::platform;
using lrd::clock::NowMs;

struct Closer {
  Handle h;
  ~Closer() {
    if (h) CloseHandle(h);
  }
};

TEST(Events, AutoResetAndCreatedNonSignalled) {
  Handle e = CreateAutoResetEvent();
  Closer c{e};
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitOne(e, 0), kWaitTimeout);
  SetEvent(e);
  EXPECT_EQ(WaitOne(e, 0), kWaitObject0);
  EXPECT_EQ(WaitOne(e, 0), kWaitTimeout) << "a taken signal must be consumed";
  SetEvent(e);
  ResetEvent(e);
  EXPECT_EQ(WaitOne(e, 0), kWaitTimeout);
}

TEST(Events, TimedWaitCostsVirtualTimeOnly) {
  Handle e = CreateAutoResetEvent();
  Closer c{e};
  uint64_t start = NowMs();
  EXPECT_EQ(WaitOne(e, 1200), kWaitTimeout);
  EXPECT_EQ(NowMs() - start, 1200u);
  start = NowMs();
  Sleep(500);
  EXPECT_EQ(NowMs() - start, 500u);
}

struct Gate {
  Handle event;
  std::atomic<int> woken{0};
};

uint32_t WaitForGate(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  if (WaitOne(g->event, 10000) == kWaitObject0) ++g->woken;
  return 0;
}

TEST(Events, OneSetReleasesOneWaiter) {
  Gate gate{CreateAutoResetEvent()};
  Handle a = StartThread(WaitForGate, &gate);
  Handle b = StartThread(WaitForGate, &gate);
  Sleep(10);  // both are waiting by now: the clock moved only once both were blocked
  SetEvent(gate.event);
  Sleep(20);
  EXPECT_EQ(gate.woken.load(), 1);
  SetEvent(gate.event);
  Handle both[] = {a, b};
  for (Handle t : both) EXPECT_EQ(WaitOne(t, kInfinite), kWaitObject0);
  EXPECT_EQ(gate.woken.load(), 2);
  for (Handle t : both) CloseHandle(t);
  CloseHandle(gate.event);
}

TEST(Events, WaitAnyReportsLowestSignalledIndex) {
  Handle e[4];
  for (Handle& h : e) h = CreateAutoResetEvent();
  SetEvent(e[3]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitAny(e, 4, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitAny(e, 4, 0), kWaitObject0 + 3);
  EXPECT_EQ(WaitAny(e, 4, 0), kWaitTimeout);
  for (Handle h : e) CloseHandle(h);
}

TEST(Events, BadHandlesFailTheWait) {
  Handle none[] = {nullptr};
  EXPECT_EQ(WaitAny(none, 1, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(WaitOne(nullptr, 10), kWaitFailed);
  Handle e = CreateAutoResetEvent();
  EXPECT_EQ(WaitAny(&e, 0, 0), kWaitFailed);
  EXPECT_EQ(WaitAny(&e, kMaxWaitObjects + 1, 0), kWaitFailed);
  CloseHandle(e);
  EXPECT_FALSE(SetEvent(nullptr));
}

struct Holder {
  const char* name;
  Handle ready;
  Handle release;
};

uint32_t HoldMutex(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  Handle m = CreateNamedMutex(h->name);
  WaitOne(m, kInfinite);
  SetEvent(h->ready);
  WaitOne(h->release, kInfinite);
  ReleaseMutex(m);
  CloseHandle(m);
  return 0;
}

TEST(Mutexes, OneNameIsOneLock) {
  Holder holder{"PlatformTestLock", CreateAutoResetEvent(), CreateAutoResetEvent()};
  Handle mine = CreateNamedMutex(holder.name);
  Handle thread = StartThread(HoldMutex, &holder);
  WaitOne(holder.ready, kInfinite);

  uint64_t start = NowMs();
  EXPECT_EQ(WaitOne(mine, 5000), kWaitTimeout) << "the other creation must be the same lock";
  EXPECT_EQ(NowMs() - start, 5000u);

  SetEvent(holder.release);
  EXPECT_EQ(WaitOne(mine, 5000), kWaitObject0);
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_EQ(WaitOne(thread, kInfinite), kWaitObject0);
  for (Handle h : {mine, thread, holder.ready, holder.release}) CloseHandle(h);
}

TEST(Mutexes, OwnerMayTakeAgainAndOnlyOwnerReleases) {
  Handle m = CreateNamedMutex("PlatformTestRecursive");
  EXPECT_EQ(WaitOne(m, 0), kWaitObject0);
  EXPECT_EQ(WaitOne(m, 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m)) << "released more often than taken";
  CloseHandle(m);
}

TEST(Mutexes, SecondCreationReportsExistingName) {
  Handle a = CreateNamedMutex("PlatformTestExisting");
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  Handle b = CreateNamedMutex("PlatformTestExisting");
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  CloseHandle(a);
  CloseHandle(b);
  Handle c = CreateNamedMutex("PlatformTestExisting");
  EXPECT_EQ(GetLastError(), kErrorSuccess) << "the name is free again once all handles closed";
  CloseHandle(c);
}

uint32_t SleepThenSetError(void* arg) {
  SetLastError(1234);
  Sleep(*static_cast<uint32_t*>(arg));
  return GetLastError() == 1234 ? 0 : 1;
}

TEST(Threads, HandleSignalledAtEndAndLastErrorIsPerThread) {
  uint32_t ms = 300;
  uint64_t start = NowMs();
  Handle t = StartThread(SleepThenSetError, &ms);
  ASSERT_NE(t, nullptr);
  SetLastError(77);
  EXPECT_EQ(WaitOne(t, 100), kWaitTimeout);
  EXPECT_EQ(WaitOne(t, kInfinite), kWaitObject0);
  EXPECT_EQ(NowMs() - start, 300u);
  EXPECT_EQ(WaitOne(t, 0), kWaitObject0) << "an ended thread stays signalled";
  EXPECT_EQ(GetLastError(), 77u);
  CloseHandle(t);
}

struct Order {
  std::atomic<int> next{0};
  int seen[3] = {-1, -1, -1};
  uint64_t at[3] = {};
};
struct Sleeper {
  Order* order;
  uint32_t ms;
};

uint32_t SleepAndRecord(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  Sleep(s->ms);
  int slot = s->order->next++;
  s->order->seen[slot] = static_cast<int>(s->ms);
  s->order->at[slot] = NowMs();
  return 0;
}

TEST(Clock, DeadlinesFireInOrderAtTheirTimes) {
  Order order;
  Sleeper sleepers[] = {{&order, 300}, {&order, 100}, {&order, 200}};
  uint64_t start = NowMs();
  std::vector<Handle> threads;
  for (Sleeper& s : sleepers) threads.push_back(StartThread(SleepAndRecord, &s));
  for (Handle t : threads) {
    WaitOne(t, kInfinite);
    CloseHandle(t);
  }
  EXPECT_EQ(order.seen[0], 100);
  EXPECT_EQ(order.seen[1], 200);
  EXPECT_EQ(order.seen[2], 300);
  EXPECT_EQ(order.at[0] - start, 100u);
  EXPECT_EQ(order.at[2] - start, 300u);
}

struct Worker {
  std::atomic<bool> done{false};
  uint64_t finishedAt = 0;
};

uint32_t WorkWithoutWaiting(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  std::atomic<long> sum{0};
  for (long i = 0; i < 200000; ++i) sum.fetch_add(i, std::memory_order_relaxed);
  w->finishedAt = NowMs();
  w->done = true;
  return 0;
}

TEST(Clock, TimeStandsStillWhileAParticipantRuns) {
  Worker worker;
  uint64_t start = NowMs();
  Handle t = StartThread(WorkWithoutWaiting, &worker);
  Sleep(10);  // cannot end before the worker stops running
  EXPECT_TRUE(worker.done.load());
  EXPECT_EQ(worker.finishedAt, start);
  WaitOne(t, kInfinite);
  CloseHandle(t);
}

}  // namespace
