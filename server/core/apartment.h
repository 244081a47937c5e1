// A single-threaded apartment of our own: one thread that runs posted calls and timer
// ticks one at a time. Server objects are created and called on it; every report to the
// client is made from it. All waits go through the platform seam, so tests run it on the
// virtual clock.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "library/platform/platform.h"
#include "timer.h"

namespace lrd::server {

class Apartment {
 public:
  Apartment();
  ~Apartment();  // stops the thread after the calls already posted
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  void Post(std::function<void()> call);
  // Runs `call` on the apartment's thread and waits for it; a RuntimeError it throws is
  // thrown here. Called on the apartment's own thread, it runs the call at once.
  void Invoke(const std::function<void()>& call);

  // The apartment whose thread is calling, or null.
  static Apartment* Current();

  // Ticks that the apartment's timers delivered, and those that failed.
  uint64_t ticks() const { return ticks_; }
  uint64_t failedTicks() const { return failedTicks_; }

  // A timer whose ticks this apartment's thread delivers.
  Ref<PeriodicTimer> NewTimer();

  class Timer;

 private:
  static uint32_t ThreadMain(void* self);
  void Run();
  void RunDueTimers();

  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  bool stopping_ = false;
  lrd::platform::Handle wake_;
  lrd::platform::Handle thread_;
  std::vector<Timer*> timers_;  // only on the apartment's thread
  uint64_t ticks_ = 0;
  uint64_t failedTicks_ = 0;
};

}  // namespace lrd::server
