// Test binaries run on the virtual clock: a 1200 ms read or a 5000 ms lock wait costs no
// real time, and the main thread takes part in deciding when time may move.
#include <gtest/gtest.h>

#include "library/platform/clock.h"

int main(int argc, char** argv) {
  lrd::clock::UseVirtual();
  lrd::clock::JoinClock();
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  lrd::clock::LeaveClock();
  return result;
}
