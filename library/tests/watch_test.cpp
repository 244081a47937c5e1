// The meter watch against the bench: arrivals and removals as a client polls for them.
#include <algorithm>

#include "fresh_library.h"

namespace {

using lrdsim::MeterConfig;
using lrdsim::WireKind;
namespace plat = lrd::platform;

using Watch = FreshLibrary;

size_t CountOf(const std::vector<lrdsim::WireEvent>& wire, WireKind kind) {
  return static_cast<size_t>(
      std::count_if(wire.begin(), wire.end(), [kind](const auto& e) { return e.kind == kind; }));
}

StatusChange Arrival(int16_t number, int16_t index) { return {number, index, 1}; }
StatusChange Removal(int16_t number, int16_t index) { return {number, index, 0}; }

TEST_F(Watch, MetersAttachedBeforeTheWatchStartsArriveAfterTheFirstScan) {
  bench.PlugMeter();
  bench.PlugMeter();
  EXPECT_EQ(lrdLibInit(), 1);
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(0, 0), Arrival(1, 1)}));
}

TEST_F(Watch, NothingIsScannedWhileNoDeviceIsAttached) {
  lrdLibInit();
  LetWatchRun(3000);
  auto wire = bench.Wire();
  EXPECT_GE(CountOf(wire, WireKind::kDeviceCount), 6u);
  EXPECT_EQ(CountOf(wire, WireKind::kOpen), 1u) << "only the device object's own open at creation";
  EXPECT_TRUE(Poll().empty());
}

TEST_F(Watch, AnUnchangedCountIsNotScanned) {
  auto a = bench.PlugMeter({.port = 1});
  lrdLibInit();
  LetWatchRun();
  ASSERT_EQ(Poll(), (std::vector{Arrival(0, 0)}));

  // Out and in between two counts: the count stays 1, so neither change is seen.
  bench.Unplug(a);
  bench.PlugMeter({.port = 2});
  bench.ClearWire();
  LetWatchRun(3000);
  EXPECT_EQ(CountOf(bench.Wire(), WireKind::kOpen), 0u);
  EXPECT_TRUE(Poll().empty());

  // The next change of the count brings both to light, with the newcomer.
  bench.PlugMeter({.port = 3});
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Removal(0, 0), Arrival(0, 1), Arrival(1, 2)}));
}

TEST_F(Watch, RemovingTheLowerNumberedMeterKeepsTheOthersEntryAndNumber) {
  auto a = bench.PlugMeter();
  auto b = bench.PlugMeter();
  lrdLibInit();
  LetWatchRun();
  ASSERT_EQ(Poll(), (std::vector{Arrival(0, 0), Arrival(1, 1)}));

  bench.Unplug(a);
  LetWatchRun();
  EXPECT_EQ(bench.PositionOf(b), 0) << "the bench shifts the numbers, as the system does";
  EXPECT_EQ(Poll(), (std::vector{Removal(0, 0)}));

  bench.Unplug(b);
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Removal(1, 1)})) << "reported with the numbers of its arrival";
}

TEST_F(Watch, NonMeterDevicesCauseAScanButGetNoEntry) {
  bench.PlugOther();
  lrdLibInit();
  LetWatchRun();
  EXPECT_GT(CountOf(bench.Wire(), WireKind::kOpen), 0u);
  EXPECT_TRUE(Poll().empty());

  // A device of the class with another identity takes a position all the same.
  bench.PlugMeter();
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(1, 0)}));
}

TEST_F(Watch, DevicesThatCannotBeOpenedCountAsAbsent) {
  auto a = bench.PlugMeter();
  lrdLibInit();
  LetWatchRun();
  ASSERT_EQ(Poll().size(), 1u);

  bench.SetOpenFails(a, true);
  bench.PlugOther();  // changes the count, so the watch scans again
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Removal(0, 0)}));
}

TEST_F(Watch, EachChangeIsReportedOnceAndChangesOfOneEntryMerge) {
  auto a = bench.PlugMeter({.port = 4});
  lrdLibInit();
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(0, 0)}));
  StatusChange untouched[2] = {{7, 7, 7}, {7, 7, 7}};
  EXPECT_EQ(lrdLibGetStatusChangeList(untouched), LRD_FALSE) << "nothing new";
  EXPECT_EQ(untouched[0], (StatusChange{7, 7, 7})) << "a list without changes is not written";

  // A removal and a re-arrival into the same entry between two polls: arrival only.
  bench.Unplug(a);
  LetWatchRun();
  bench.PlugMeter({.port = 4});
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(0, 0)}));

  // An arrival and a removal between two polls: removal only.
  auto b = bench.PlugMeter({.port = 5});
  LetWatchRun();
  bench.Unplug(b);
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Removal(1, 1)}));
}

TEST_F(Watch, A127ChangeListFillsEveryRecordAndKeepsTheEndMarksIndex) {
  for (int i = 0; i < LRD_DEVICE_COUNT; ++i) bench.PlugMeter();
  lrdLibInit();
  LetWatchRun();

  StatusChange list[LRD_STATUS_LIST_CAPACITY];
  for (auto& r : list) r = {0x1111, 0x2222, 0x3333};
  ASSERT_EQ(lrdLibGetStatusChangeList(list), LRD_TRUE);
  for (int16_t i = 0; i < LRD_DEVICE_COUNT; ++i) EXPECT_EQ(list[i], Arrival(i, i));
  EXPECT_EQ(list[127].DeviceNumber, -1);
  EXPECT_EQ(list[127].Attached, 0);
  EXPECT_EQ(list[127].DeviceIndex, 0x2222) << "the end mark's index is the caller's";
}

TEST_F(Watch, MoreMetersThanEntriesWaitForAFreeEntry) {
  std::vector<lrdsim::DeviceId> ids;
  for (int i = 0; i < LRD_DEVICE_COUNT; ++i) ids.push_back(bench.PlugMeter());
  lrdLibInit();
  LetWatchRun();
  ASSERT_EQ(Poll().size(), 127u);

  // Entry 3 frees up in the same scan that sees the newcomer (on a port of its own, so
  // another path): the newcomer finds no free entry and waits for a later scan.
  bench.Unplug(ids[3]);
  bench.PlugMeter({.port = 500});
  bench.PlugOther();
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Removal(3, 3)}));
  bench.PlugOther();
  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(126, 3)}));
}

TEST_F(Watch, InitTwiceStartsOneWatchThread) {
  EXPECT_EQ(lrdLibInit(), 1);
  plat::Handle thread = lrd::lib::Lib().WatchThread.load();
  EXPECT_EQ(lrdLibInit(), 1);
  EXPECT_EQ(lrd::lib::Lib().WatchThread.load(), thread);
  LetWatchRun(2250);  // counts at 0, 500, 1000, 1500 and 2000 ms: one thread's worth
  EXPECT_EQ(CountOf(bench.Wire(), WireKind::kDeviceCount), 5u);
}

TEST_F(Watch, DeInitStopsTheWatchAndASecondCallDoesNothing) {
  lrdLibInit();
  LetWatchRun();
  EXPECT_EQ(lrdLibDeInit(), 1);
  EXPECT_EQ(lrd::lib::Lib().InitCount, 0);
  EXPECT_EQ(lrd::lib::Lib().WatchStop.load(), 0) << "the thread clears the flag as it ends";
  bench.ClearWire();
  bench.PlugMeter();
  LetWatchRun(3000);
  EXPECT_TRUE(bench.Wire().empty()) << "no watch thread may still be counting";
  EXPECT_EQ(lrdLibDeInit(), 1);
}

struct LockHolder {
  plat::Handle taken = plat::CreateAutoResetEvent();
  plat::Handle release = plat::CreateAutoResetEvent();
  ~LockHolder() {
    plat::CloseHandle(taken);
    plat::CloseHandle(release);
  }
};

uint32_t HoldStatusLock(void* arg) {
  auto* h = static_cast<LockHolder*>(arg);
  plat::Handle lock = plat::CreateNamedMutex(lrd::lib::kStatusMutexName);
  plat::WaitOne(lock, plat::kInfinite);
  plat::SetEvent(h->taken);
  plat::WaitOne(h->release, plat::kInfinite);
  plat::ReleaseMutex(lock);
  plat::CloseHandle(lock);
  return 0;
}

TEST_F(Watch, AStatusLockHeldElsewhereDefersTheListAndTheScan) {
  bench.PlugMeter();
  lrdLibInit();
  LetWatchRun();

  LockHolder holder;
  plat::Handle thread = plat::StartThread(HoldStatusLock, &holder);
  plat::WaitOne(holder.taken, plat::kInfinite);
  EXPECT_TRUE(Poll().empty()) << "the lock is not obtained within 100 ms";

  // The watch cannot take the lock for the count change either; it tries again until it
  // can, so the change is not lost.
  bench.PlugMeter();
  LetWatchRun();
  EXPECT_TRUE(Poll().empty()) << "still held";
  plat::SetEvent(holder.release);
  plat::WaitOne(thread, plat::kInfinite);
  plat::CloseHandle(thread);

  LetWatchRun();
  EXPECT_EQ(Poll(), (std::vector{Arrival(0, 0), Arrival(1, 1)}))
      << "the first arrival kept for a later call, the second scanned once the lock was free";
  LetWatchRun();
  EXPECT_TRUE(Poll().empty()) << "each reported once";
}

TEST_F(Watch, ANullListIsRefusedAndTheChangesAreKept) {
  bench.PlugMeter();
  lrdLibInit();
  LetWatchRun();
  EXPECT_EQ(lrdLibGetStatusChangeList(nullptr), LRD_FALSE);
  EXPECT_EQ(Poll(), (std::vector{Arrival(0, 0)}));
}

TEST_F(Watch, TheFirstListStartsTheWatchAndTheArrivalComesOnce) {
  bench.PlugMeter();
  auto first = Poll();  // may or may not come after the first scan
  EXPECT_EQ(lrd::lib::Lib().InitCount, 1);
  LetWatchRun();
  auto second = Poll();
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, (std::vector{Arrival(0, 0)}));
}

}  // namespace
