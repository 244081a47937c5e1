#include <algorithm>

#include "bus.h"

namespace lrdsim::detail {

Bus::~Bus() {
  for (auto& d : present_) d->Unplug();
}

int Bus::FreePort() const {
  std::lock_guard<std::mutex> held(mutex_);
  for (int port = 1;; ++port) {
    bool used = std::any_of(present_.begin(), present_.end(),
                            [port](const auto& d) { return d->port() == port; });
    if (!used) return port;
  }
}

void Bus::Plug(std::shared_ptr<SimDevice> device) {
  std::lock_guard<std::mutex> held(mutex_);
  present_.push_back(std::move(device));
}

std::shared_ptr<SimDevice> Bus::Remove(DeviceId id) {
  std::shared_ptr<SimDevice> removed;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = std::find_if(present_.begin(), present_.end(), [id](const auto& d) { return d->id() == id; });
    if (it == present_.end()) return nullptr;
    removed = *it;
    present_.erase(it);
  }
  removed->Unplug();
  return removed;
}

std::shared_ptr<SimDevice> Bus::At(int position) const {
  std::lock_guard<std::mutex> held(mutex_);
  if (position < 0 || position >= static_cast<int>(present_.size())) return nullptr;
  return present_[static_cast<size_t>(position)];
}

std::shared_ptr<SimDevice> Bus::Find(DeviceId id) const {
  std::lock_guard<std::mutex> held(mutex_);
  for (const auto& d : present_) {
    if (d->id() == id) return d;
  }
  return nullptr;
}

int Bus::PositionOf(DeviceId id) const {
  std::lock_guard<std::mutex> held(mutex_);
  for (size_t i = 0; i < present_.size(); ++i) {
    if (present_[i]->id() == id) return static_cast<int>(i);
  }
  return -1;
}

int Bus::Count() const {
  std::lock_guard<std::mutex> held(mutex_);
  return static_cast<int>(present_.size());
}

std::vector<std::shared_ptr<SimDevice>> Bus::Devices() const {
  std::lock_guard<std::mutex> held(mutex_);
  return present_;
}

void Bus::Log(WireEvent event) {
  if (!logging) return;
  std::lock_guard<std::mutex> held(logMutex_);
  log_.push_back(std::move(event));
}

std::vector<WireEvent> Bus::Wire() const {
  std::lock_guard<std::mutex> held(logMutex_);
  return log_;
}

void Bus::ClearWire() {
  std::lock_guard<std::mutex> held(logMutex_);
  log_.clear();
}

}  // namespace lrdsim::detail
