#include "apartment.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "library/platform/clock.h"

namespace lrd::server {

namespace plat = lrd::platform;

namespace {
thread_local Apartment* tCurrent = nullptr;
}  // namespace

class Apartment::Timer : public Object<PeriodicTimer> {
 public:
  explicit Timer(Apartment& apartment) : apartment_(apartment) { apartment_.timers_.push_back(this); }
  ~Timer() override {
    auto& list = apartment_.timers_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  void put_Enabled(Bool enabled) override {
    enabled_ = enabled != kFalse;
    due_ = lrd::clock::NowMs() + interval_;
    if (!enabled_) target_ = nullptr;  // a disabled timer calls nobody again
  }
  void put_Mode(int16_t mode) override { mode_ = mode; }
  void put_Interval(int32_t ms) override { interval_ = ms > 0 ? static_cast<uint32_t>(ms) : 1; }
  void put_Notify(Ref<ICcrpTimerNotify> target) override { target_ = std::move(target); }
  void put_Resolution(int32_t) override {}

  bool enabled_ = false;
  int16_t mode_ = 0;
  uint32_t interval_ = 1000;
  uint64_t due_ = 0;
  Ref<ICcrpTimerNotify> target_;

 private:
  Apartment& apartment_;
};

Ref<PeriodicTimer> Apartment::NewTimer() { return Make<Timer>(*this); }

Apartment::Apartment() : wake_(plat::CreateAutoResetEvent()) { thread_ = plat::StartThread(&ThreadMain, this); }

Apartment::~Apartment() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  plat::SetEvent(wake_);
  plat::WaitOne(thread_, plat::kInfinite);
  plat::CloseHandle(thread_);
  plat::CloseHandle(wake_);
}

Apartment* Apartment::Current() { return tCurrent; }

void Apartment::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    posted_.push_back(std::move(call));
  }
  plat::SetEvent(wake_);
}

void Apartment::Invoke(const std::function<void()>& call) {
  if (tCurrent == this) {
    call();
    return;
  }
  plat::Handle done = plat::CreateAutoResetEvent();
  std::optional<RuntimeError> failure;
  Post([&] {
    try {
      call();
    } catch (const RuntimeError& e) {
      failure = e;
    }
    plat::SetEvent(done);
  });
  plat::WaitOne(done, plat::kInfinite);
  plat::CloseHandle(done);
  if (failure) throw *failure;
}

uint32_t Apartment::ThreadMain(void* self) {
  static_cast<Apartment*>(self)->Run();
  return 0;
}

void Apartment::RunDueTimers() {
  // A tick that fell due while the thread was busy is run once, late; none is caught up.
  std::vector<Ref<Timer>> due;
  const uint64_t now = lrd::clock::NowMs();
  for (Timer* t : timers_) {
    if (t->enabled_ && t->due_ <= now) {
      t->due_ = now + t->interval_;
      due.emplace_back(t);
    }
  }
  for (Ref<Timer>& t : due) {
    Ref<ICcrpTimerNotify> target = t->target_;
    if (!t->enabled_ || !target) continue;
    ++ticks_;
    try {
      target->Timer(static_cast<int32_t>(t->interval_));
    } catch (const RuntimeError&) {
      ++failedTicks_;  // the tick's failing result goes to the timer, which drops it
    }
  }
}

void Apartment::Run() {
  tCurrent = this;
  for (;;) {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard<std::mutex> held(mutex_);
        if (posted_.empty()) {
          if (stopping_) {
            tCurrent = nullptr;
            return;
          }
          break;
        }
        call = std::move(posted_.front());
        posted_.pop_front();
      }
      call();
    }
    RunDueTimers();
    uint64_t next = UINT64_MAX;
    for (Timer* t : timers_) {
      if (t->enabled_) next = std::min(next, t->due_);
    }
    const uint64_t now = lrd::clock::NowMs();
    uint32_t wait = next == UINT64_MAX ? plat::kInfinite : static_cast<uint32_t>(next > now ? next - now : 0);
    if (wait != 0) plat::WaitOne(wake_, wait);
  }
}

}  // namespace lrd::server
