// The meter watch on the virtual bench: meters and another device come and go, and each
// status change list is printed as the library reports it.
#include <cstdio>
#include <cstring>
#include <string>

#include "library/lrdlib.h"
#include "library/platform/clock.h"
#include "library/platform/platform.h"
#include "lrdsim/bench.h"

namespace {

uint64_t gStart = 0;

void Say(const char* what) {
  std::printf("%7.3f s  %s\n", static_cast<double>(lrd::clock::NowMs() - gStart) / 1000.0, what);
  std::fflush(stdout);
}

// The client's side: poll the list once a second, as the automation server does, for
// `seconds`, printing every list that reports something.
void PollFor(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    lrd::platform::Sleep(1000);
    StatusChange list[LRD_STATUS_LIST_CAPACITY];
    if (lrdLibGetStatusChangeList(list) != LRD_TRUE) continue;
    std::string text = "status change list:";
    for (const StatusChange& r : list) {
      if (r.DeviceNumber == -1) break;
      char item[96];
      std::snprintf(item, sizeof item, "  [%s device %d, index %d]", r.Attached ? "arrived" : "removed",
                    r.DeviceNumber, r.DeviceIndex);
      text += item;
    }
    Say(text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool virtualTime = argc > 1 && std::strcmp(argv[1], "--virtual") == 0;
  if (argc > 1 && !virtualTime) {
    std::printf("usage: %s [--virtual]\n"
                "Plugs two meters and a non-meter device into the virtual bench, unplugs them\n"
                "again, and prints each status change list the library reports.\n"
                "--virtual runs on the virtual clock (instant) instead of real time.\n",
                argv[0]);
    return 2;
  }
  if (virtualTime) lrd::clock::UseVirtual();
  lrd::clock::Participant participant;
  gStart = lrd::clock::NowMs();

  lrdsim::Bench bench;
  Say("meter A plugged in before the watch starts");
  auto a = bench.PlugMeter({.serialMemory = {'A', 'A', '0', '0', '0', '0', '0', '0', '1'}});
  lrdLibGetStatusChangeList(nullptr);  // the first poll starts the watch
  PollFor(2);

  Say("a device of the same driver class that is not a meter is plugged in");
  auto other = bench.PlugOther();
  PollFor(2);

  Say("meter B plugged in");
  auto b = bench.PlugMeter({.serialMemory = {'B', 'B', '0', '0', '0', '0', '0', '0', '2'}});
  PollFor(2);

  Say("meter A unplugged (B keeps its entry and number)");
  bench.Unplug(a);
  PollFor(2);

  Say("the other device and meter B unplugged");
  bench.Unplug(other);
  bench.Unplug(b);
  PollFor(2);

  Say("meter A plugged back into its port");
  bench.PlugMeter({.serialMemory = {'A', 'A', '0', '0', '0', '0', '0', '0', '1'}, .port = 1});
  PollFor(2);

  int32_t stopped = lrdLibDeInit();
  Say(stopped == 1 ? "watch stopped" : "watch did not stop");
  return stopped == 1 ? 0 : 1;
}
