// The timer seam on Windows: each thread that creates timers gets a message-only window,
// and each timer object is one SetTimer id on it. WM_TIMER reaches the window through
// the thread's own message loop, so ticks run on that thread, one at a time, and a tick
// that fell due while the thread was busy comes once, late (Windows coalesces WM_TIMER).
#include "server/com/win_timer.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <utility>

#include "server/core/timer.h"

namespace lrd::server {

namespace {

std::atomic<uint64_t> gFailedTicks{0};

// Posted by a timer object that dies on another thread: only the owning thread may
// touch its window's timers and its table.
constexpr UINT kRemoveMessage = WM_APP + 1;

struct Slot {
  Ref<ICcrpTimerNotify> target;
  int32_t interval = 1000;
  int16_t mode = 0;  // kept only: the scanners ask for repeating ticks, and WM_TIMER repeats
  bool enabled = false;
  bool ticking = false;  // inside this timer's tick: a nested message loop must not re-enter it
};

// One thread's window and timers. It lives while the thread has timer objects, so no
// window (with a window procedure in this module) outlives them.
struct ThreadTimers {
  HWND window = nullptr;
  std::map<UINT_PTR, Slot> slots;
  UINT_PTR lastId = 0;  // ids are never reused, so a stale WM_TIMER finds no one
  int depth = 0;        // ticks running on this thread right now
};

thread_local ThreadTimers* tTimers = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&WindowProc), &module);
  return module;
}

RuntimeError NoTimer(const char* why) {
  return RuntimeError(429, W(kServerName), W(std::string("ActiveX component can't create object: ") + why));
}

LPCWSTR ClassAtom(ATOM atom) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)); }

// The window class, registered once per load of this module and unregistered when it
// unloads: Windows leaves a DLL's classes behind, with a window procedure that is gone.
class WindowClass {
 public:
  WindowClass() : module_(ThisModule()) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = module_;
    wc.lpszClassName = L"LumorandTimerWindow";
    atom_ = RegisterClassExW(&wc);
    if (atom_ == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
      // Left by an earlier load of this module that did not get to unregister it.
      UnregisterClassW(wc.lpszClassName, module_);
      atom_ = RegisterClassExW(&wc);
    }
    if (atom_ == 0) throw NoTimer("no timer window class");
  }
  ~WindowClass() { UnregisterClassW(ClassAtom(atom_), module_); }
  ATOM atom() const { return atom_; }
  HINSTANCE module() const { return module_; }

 private:
  HINSTANCE module_;
  ATOM atom_ = 0;
};

ThreadTimers& CurrentThreadTimers() {
  if (tTimers != nullptr) return *tTimers;
  static const WindowClass windowClass;  // a failed registration is tried again next time
  HWND window = CreateWindowExW(0, ClassAtom(windowClass.atom()), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.module(), nullptr);
  if (window == nullptr) throw NoTimer("no timer window on this thread");
  auto* timers = new ThreadTimers;
  timers->window = window;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(timers));
  tTimers = timers;
  return *timers;
}

// The window goes with the thread's last timer, but not under a running tick, whose
// caller still holds the table.
void CloseIfIdle(ThreadTimers* timers) {
  if (timers->depth != 0 || !timers->slots.empty()) return;
  if (tTimers == timers) tTimers = nullptr;
  // The window's last messages (WM_DESTROY, WM_NCDESTROY) must not find the table.
  SetWindowLongPtrW(timers->window, GWLP_USERDATA, 0);
  DestroyWindow(timers->window);
  delete timers;
}

void Remove(ThreadTimers* timers, UINT_PTR id) {
  auto it = timers->slots.find(id);
  if (it == timers->slots.end()) return;
  KillTimer(timers->window, id);
  // Released last: the target's release may run anything, even make a new timer.
  Ref<ICcrpTimerNotify> target = std::move(it->second.target);
  timers->slots.erase(it);
  CloseIfIdle(timers);
}

void Tick(ThreadTimers* timers, UINT_PTR id) noexcept {
  auto it = timers->slots.find(id);
  if (it == timers->slots.end()) {
    KillTimer(timers->window, id);
    return;
  }
  Slot& slot = it->second;
  if (!slot.enabled || !slot.target || slot.ticking) return;
  Ref<ICcrpTimerNotify> target = slot.target;
  const int32_t interval = slot.interval;
  slot.ticking = true;
  ++timers->depth;
  try {
    target->Timer(interval);
  } catch (const RuntimeError&) {
    ++gFailedTicks;  // the tick's failing result goes to the timer, which drops it
  }
  target = nullptr;
  // The tick may have removed its own timer (or any other); look it up again.
  it = timers->slots.find(id);
  if (it != timers->slots.end()) it->second.ticking = false;
  --timers->depth;
  CloseIfIdle(timers);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* timers = reinterpret_cast<ThreadTimers*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (timers != nullptr && timers->window == window) {
    if (message == WM_TIMER) {
      Tick(timers, wparam);
      return 0;
    }
    if (message == kRemoveMessage) {
      Remove(timers, wparam);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class WinTimer : public Object<PeriodicTimer> {
 public:
  WinTimer(ThreadTimers& timers, UINT_PTR id) : timers_(&timers), window_(timers.window), id_(id) {}

  ~WinTimer() override {
    if (tTimers == timers_) {
      Remove(timers_, id_);
    } else {
      // The owning thread kills it when it next pumps; a thread that has ended took its
      // window and timers with it.
      PostMessageW(window_, kRemoveMessage, id_, 0);
    }
  }

  void put_Enabled(Bool enabled) override {
    Slot& slot = Own();
    Ref<ICcrpTimerNotify> dropped;
    if (enabled != kFalse) {
      Start(slot);
    } else {
      KillTimer(window_, id_);
      slot.enabled = false;
      dropped = std::move(slot.target);  // a disabled timer calls nobody again
    }
  }

  void put_Mode(int16_t mode) override { Own().mode = mode; }

  void put_Interval(int32_t milliseconds) override {
    Slot& slot = Own();
    slot.interval = milliseconds > 0 ? milliseconds : 1;
    if (slot.enabled) Start(slot);
  }

  void put_Notify(Ref<ICcrpTimerNotify> target) override {
    Ref<ICcrpTimerNotify> old = std::exchange(Own().target, std::move(target));
  }

  void put_Resolution(int32_t) override { Own(); }  // WM_TIMER has one resolution

 private:
  Slot& Own() {
    // Like an apartment object, the timer is used on its own thread only.
    if (tTimers != timers_) {
      throw RuntimeError(static_cast<int32_t>(RPC_E_WRONG_THREAD), W(kServerName),
                         W("The application called an interface that was marshalled for a different thread"));
    }
    return timers_->slots.at(id_);
  }

  void Start(Slot& slot) {
    // Setting an existing id again restarts it with the new interval.
    if (SetTimer(window_, id_, static_cast<UINT>(slot.interval), nullptr) == 0) {
      throw RuntimeError(7, W(kServerName), W("Out of memory: no timer left"));
    }
    slot.enabled = true;
  }

  ThreadTimers* timers_;
  HWND window_;
  UINT_PTR id_;
};

}  // namespace

Ref<PeriodicTimer> CreateTimer() {
  ThreadTimers& timers = CurrentThreadTimers();
  UINT_PTR id = ++timers.lastId;
  while (id == 0 || timers.slots.count(id) != 0) id = ++timers.lastId;
  timers.slots.emplace(id, Slot{});
  try {
    return Make<WinTimer>(timers, id);
  } catch (...) {
    Remove(&timers, id);
    throw;
  }
}

uint64_t FailedTimerTicks() { return gFailedTicks.load(); }

}  // namespace lrd::server
