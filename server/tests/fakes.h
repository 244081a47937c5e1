// A library of the test's own behind the bindings, and a client sink that records every
// report in order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/bindings/bindings.h"
#include "server/core/interfaces.h"

namespace lrd::server::testing {

class FakeLibrary {
 public:
  FakeLibrary() {
    current = this;
    table.OpenDriver = &OpenDriver;
    table.CloseDriver = &CloseDriver;
    table.PackagedSendReply = &PackagedSendReply;
    table.GetInstrumentState2 = &GetInstrumentState2;
    table.Sleep = &Sleep;
    UseLibraryTable(&table);
  }
  ~FakeLibrary() {
    UseLibraryTable(nullptr);
    current = nullptr;
  }

  // What the meter answers to a command; no entry answers `otherwise`; nullopt: no reply.
  std::map<std::string, std::optional<std::string>> replies;
  std::optional<std::string> otherwise = std::string("OK");
  InstrumentState2 state = {};
  int16_t stateResult = LRD_TRUE;
  int32_t openResult = 0;
  std::vector<std::string> calls;
  uint64_t slept = 0;
  std::vector<std::string> commands;  // the texts of the packaged exchanges, in order
  LibraryTable table;

  static inline FakeLibrary* current = nullptr;

 private:
  static int32_t LRD_CALL OpenDriver(int32_t n) {
    current->Log("OpenDriver", n);
    return current->openResult;
  }
  static int16_t LRD_CALL CloseDriver(int32_t h) {
    current->Log("CloseDriver", h);
    return LRD_TRUE;
  }
  static int16_t LRD_CALL PackagedSendReply(int32_t h, const char* c, char* r, int16_t* l) {
    return current->Reply(h, c, r, l);
  }
  static int16_t LRD_CALL GetInstrumentState2(int32_t h, InstrumentState2* s) {
    current->Log("GetInstrumentState2", h);
    *s = current->state;
    return current->stateResult;
  }
  static void LRD_CALL Sleep(uint32_t ms) { current->slept += ms; }

  void Log(const char* what, int32_t handle) { calls.push_back(std::string(what) + "(" + std::to_string(handle) + ")"); }
  int16_t Reply(int32_t handle, const char* command, char* reply, int16_t* length) {
    Log("PackagedSendReply", handle);
    commands.push_back(command);
    EXPECT_EQ(*length, 100) << "the server offers a reply capacity of 100";
    auto it = replies.find(command);
    std::optional<std::string> answer = it != replies.end() ? it->second : otherwise;
    if (!answer) return LRD_FALSE;
    std::memcpy(reply, answer->data(), answer->size());
    *length = static_cast<int16_t>(answer->size());
    return LRD_TRUE;
  }
};

class RecordingSink : public Object<_ILRDDeviceEvents> {
 public:
  void DisplayErrorToClient() override { log.push_back("error: " + Narrow(message_)); }
  void NotifyData(Ref<_ILRDDeviceEvents> data) override {
    EXPECT_EQ(data.get(), static_cast<_ILRDDeviceEvents*>(this)) << "CallbackData is the sink itself";
    log.push_back("data: " + Narrow(event_));
    if (onNotify) onNotify(Narrow(event_));
  }
  void NotifyDeviceStatus(Ref<_ILRDDeviceEvents>, Ref<_cLRDDevices>) override {
    log.push_back("status: " + Narrow(event_));
  }
  void DisplayZeroDeviceProgressToClient() override {
    log.push_back("zero: " + Narrow(message_) + " [" + std::to_string(counter) + "]");
  }
  void put_CallbackEvent(const WString& v) override { event_ = v; }
  WString get_CallbackEvent() override { return event_; }
  void put_CallbackMessage(const WString& v) override { message_ = v; }
  WString get_CallbackMessage() override { return message_; }
  void put_DeviceIndex(int16_t v) override { index = v; }
  int16_t get_DeviceIndex() override { return index; }
  void put_SerialNumber(const WString& v) override { serial = v; }
  WString get_SerialNumber() override { return serial; }
  void put_ZeroDeviceTimeoutCounter(int16_t v) override { counter = v; }

  std::vector<std::string> log;
  std::function<void(const std::string&)> onNotify;
  int16_t index = 0;
  int16_t counter = 0;
  WString serial;

 private:
  WString event_;
  WString message_;
};

}  // namespace lrd::server::testing
