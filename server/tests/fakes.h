// A library of the test's own behind the bindings, and a client sink that records every
// report in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/bench/sink_fields.h"
#include "server/bindings/bindings.h"
#include "server/core/interfaces.h"

namespace lrd::server::testing {

// The table holds plain function pointers with no room for an object, so the static functions find
// their data through current. Only one FakeLibrary can therefore be in use at a time: a second one
// would take over the table, and the end of either would clear it for both. Tests fill the public
// members before a call and read calls, commands and slept after it.
class FakeLibrary {
 public:
  FakeLibrary() {
    current = this;
    table.OpenDriver = &OpenDriver;
    table.CloseDriver = &CloseDriver;
    table.PackagedSendReply = &PackagedSendReply;
    table.GetInstrumentState2 = &GetInstrumentState2;
    table.Sleep = &Sleep;
    table.GetData = &GetData;
    table.DataPacketIsOverrange = &IsOverrange;
    table.DataPacketIsAttention = &IsAttention;
    table.DataWasDropped = &WasDropped;
    table.Sync = &Sync;
    table.ZeroStart = &ZeroStart;
    table.GetZeroReply = &GetZeroReply;
    table.SendCommand = &SendCommand;
    table.GetStatusChangeList = &GetStatusChangeList;
    table.GetSerialNumber = &GetSerialNumber;
    UseLibraryTable(&table);
  }
  ~FakeLibrary() {
    // The bindings hold the address of table, a member of this object, and must let go of it
    // before the object ends.
    UseLibraryTable(nullptr);
    current = nullptr;
  }

  // What the meter answers to a command; no entry answers `otherwise`; nullopt: no reply.
  std::map<std::string, std::optional<std::string>> replies;
  // Setting this to nullopt leaves every command without an entry unanswered.
  std::optional<std::string> otherwise = std::string("OK");
  InstrumentState2 state = {};
  int16_t stateResult = LRD_TRUE;
  int32_t openResult = 0;
  std::vector<DataPacket> queued;       // what GetData hands out, at most the count asked
  std::vector<int16_t> zeroReplies;     // GetZeroReply's results in turn; then 0
  int16_t zeroStartResult = LRD_TRUE;
  std::vector<std::vector<StatusChange>> lists;  // GetStatusChangeList's lists in turn
  std::map<int32_t, std::string> serials;        // serial bytes by handle; none: the call fails
  // A device number without an entry opens with its own number as the handle.
  std::map<int32_t, int32_t> opens;              // OpenDriver's result by device number
  std::vector<std::string> calls;
  uint64_t slept = 0;
  std::vector<std::string> commands;  // the texts of the packaged exchanges, in order
  LibraryTable table;

  static inline FakeLibrary* current = nullptr;

 private:
  static int32_t LRD_CALL OpenDriver(int32_t n) {
    current->Log("OpenDriver", n);
    auto it = current->opens.find(n);
    return it != current->opens.end() ? it->second : n;
  }
  // On entry the count is the room in p, on return the number handed over. With 5 packets queued
  // and 3 asked for, 3 go out and 2 wait for the next call. An empty queue is a success with 0
  // packets; a negative handle is a failure.
  static int16_t LRD_CALL GetData(int32_t h, DataPacket* p, int16_t* c) {
    if (h < 0) return LRD_FALSE;
    auto& q = current->queued;
    int16_t n = static_cast<int16_t>(std::min<size_t>(static_cast<size_t>(*c), q.size()));
    std::copy(q.begin(), q.begin() + n, p);
    q.erase(q.begin(), q.begin() + n);
    *c = n;
    return LRD_TRUE;
  }
  // The marks are compared by bit pattern, not by numeric value, so the four bytes are copied as
  // they are. A cast of the value would convert it, and reading it through a pointer of another
  // type would be undefined.
  static uint32_t Bits(const DataPacket* p) {
    uint32_t b;
    std::memcpy(&b, &p->Value, 4);
    return b;
  }
  static int16_t LRD_CALL IsOverrange(const DataPacket* p) { return Bits(p) == LRD_VALUE_OVERRANGE ? -1 : 0; }
  static int16_t LRD_CALL IsAttention(const DataPacket* p) { return Bits(p) == LRD_VALUE_ATTENTION ? -1 : 0; }
  static int16_t LRD_CALL WasDropped(const DataPacket* p) { return Bits(p) == LRD_VALUE_DROPPED ? -1 : 0; }
  static int16_t LRD_CALL Sync(int32_t h) {
    current->Log("Sync", h);
    return LRD_TRUE;
  }
  static int16_t LRD_CALL ZeroStart(int32_t h) {
    current->Log("ZeroStart", h);
    return current->zeroStartResult;
  }
  static int16_t LRD_CALL GetZeroReply(int32_t h) {
    current->Log("GetZeroReply", h);
    auto& r = current->zeroReplies;
    if (r.empty()) return LRD_ZERO_NO_REPLY;
    int16_t v = r.front();
    r.erase(r.begin());
    return v;
  }
  static int16_t LRD_CALL SendCommand(int32_t h, const char* c) {
    current->calls.push_back("SendCommand(" + std::to_string(h) + "," + c + ")");
    return LRD_TRUE;
  }
  // A call uses up one list; when none is left it returns false and leaves the array alone. The
  // end is marked by a device number of -1, so the caller's array needs room for one entry more
  // than the list holds.
  static int16_t LRD_CALL GetStatusChangeList(StatusChange* list) {
    auto& l = current->lists;
    if (l.empty()) return LRD_FALSE;
    for (size_t i = 0; i < l.front().size(); ++i) list[i] = l.front()[i];
    list[l.front().size()].DeviceNumber = -1;
    l.erase(l.begin());
    return LRD_TRUE;
  }
  static int16_t LRD_CALL GetSerialNumber(int32_t h, char* b, int16_t* len) {
    current->Log("GetSerialNumber", h);
    auto it = current->serials.find(h);
    if (it == current->serials.end()) return LRD_FALSE;
    // No zero byte is written after the number; the caller has to go by the length. An empty entry
    // still succeeds, with length 0.
    std::memcpy(b, it->second.data(), it->second.size());
    *len = static_cast<int16_t>(it->second.size());
    return LRD_TRUE;
  }
  static int16_t LRD_CALL CloseDriver(int32_t h) {
    current->Log("CloseDriver", h);
    return LRD_TRUE;
  }
  static int16_t LRD_CALL PackagedSendReply(int32_t h, const char* c, char* r, int16_t* l) {
    return current->Reply(h, c, r, l);
  }
  static int16_t LRD_CALL GetInstrumentState2(int32_t h, InstrumentState2* s) {
    // The state is copied even when stateResult says the call failed, so a device that ignored the
    // result would be caught with changed members.
    current->Log("GetInstrumentState2", h);
    *s = current->state;
    return current->stateResult;
  }
  // Only adds up the time asked for, so tests do not wait.
  static void LRD_CALL Sleep(uint32_t ms) { current->slept += ms; }

  void Log(const char* what, int32_t handle) { calls.push_back(std::string(what) + "(" + std::to_string(handle) + ")"); }
  // The command is recorded before its answer is looked up, so refused and unanswered commands
  // appear in the list too.
  int16_t Reply(int32_t handle, const char* command, char* reply, int16_t* length) {
    Log("PackagedSendReply", handle);
    commands.push_back(command);
    EXPECT_EQ(*length, 100) << "the server offers a reply capacity of 100";
    auto it = replies.find(command);
    // An entry that holds nullopt is not the same as no entry: the first means silence, the second
    // falls back to the default answer.
    std::optional<std::string> answer = it != replies.end() ? it->second : otherwise;
    if (!answer) return LRD_FALSE;
    // The text goes out without a closing zero, and OK sets the length to 2. Answers must fit the
    // 100 bytes that the caller offers.
    std::memcpy(reply, answer->data(), answer->size());
    *length = static_cast<int16_t>(answer->size());
    return LRD_TRUE;
  }
};

// The text, event and counter are fields of the base class, which the reporting side fills before
// it calls; each override turns them into one line with a prefix for its kind. The line is written
// before the hook runs, so a hook already finds its own report in the log.
class RecordingSink : public bench::SinkFields {
 public:
  void DisplayErrorToClient() override { log.push_back("error: " + Narrow(message)); }
  void NotifyData(Ref<_ILRDDeviceEvents> data) override {
    // The cast makes both sides pointers to the same base, so the addresses can be compared.
    EXPECT_EQ(data.get(), static_cast<_ILRDDeviceEvents*>(this)) << "CallbackData is the sink itself";
    log.push_back("data: " + Narrow(event));
    // The hook runs within the device's own call, so it sees the device in the middle of the
    // operation.
    if (onNotify) onNotify(Narrow(event));
  }
  void NotifyDeviceStatus(Ref<_ILRDDeviceEvents>, Ref<_cLRDDevices> list) override {
    log.push_back("status: " + Narrow(event));
    if (onStatus) onStatus(list);
  }
  void DisplayZeroDeviceProgressToClient() override {
    // The counter goes in brackets after the text, so a message with counter 3 ends in [3] and
    // progress steps with equal texts stay distinct.
    log.push_back("zero: " + Narrow(message) + " [" + std::to_string(counter) + "]");
  }

  std::vector<std::string> log;
  std::function<void(const std::string&)> onNotify;
  std::function<void(Ref<_cLRDDevices>)> onStatus;
};

}  // namespace lrd::server::testing
