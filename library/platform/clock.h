// The process clock. Every sleep and every wait limit in the library, and every wait of
// the virtual bench, is measured on it.
//
// Real mode (the default): milliseconds of the monotonic system clock.
//
// Virtual mode: time stands still while any participating thread runs, and jumps to the
// earliest pending deadline as soon as every participant is blocked in a wait of the
// platform seam, as a discrete-event simulator does. Participants are the threads started through the platform seam and the
// threads that called JoinClock(). A participant that blocks anywhere else (a plain
// std::mutex held for long, a read from a pipe) stalls the clock; all of them blocked
// with no deadline at all is a deadlock, reported on stderr before the process aborts.
//
// Switch modes only while no wait is in progress (typically first thing in main()).
#pragma once

#include <cstdint>

namespace lrd::clock {

uint64_t NowMs();

void UseReal();
void UseVirtual();
bool IsVirtual();

// Makes the calling thread a participant (counted when the clock decides whether all
// threads are blocked). Balanced by LeaveClock(); both are no-ops when repeated.
void JoinClock();
void LeaveClock();

// RAII form for a test's main thread or a tool's.
class Participant {
 public:
  Participant() { JoinClock(); }
  ~Participant() { LeaveClock(); }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
};

}  // namespace lrd::clock
