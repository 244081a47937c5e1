// Bad input at every export: numbers that are no meter slot, null pointers, commands and
// capacities out of range, counts that do not fit. Each call must fail with the export's
// failure value, leave what it was given as it was, and send nothing to the meter.
#include <bit>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "fresh_library.h"

namespace {

// Calls the library's exports with bad arguments while a single bench meter is open in slot 0, and
// checks three things: the failure value, the caller's memory and the wire. SetUp opens that meter
// afresh for each test, so a refusal of number 0 can only come from the argument under test.
// ExpectNothingSent looks at bulk-out and control transfers and then empties the wire log, so each
// check covers just the calls made since the previous one. Reads from the meter are not counted as
// something sent.
class BadInput : public FreshLibrary {
 protected:
  void SetUp() override {
    FreshLibrary::SetUp();
    meter = OpenMeter();
  }
  // Nothing reached the meter since the meter was opened.
  void ExpectNothingSent(const std::string& what) {
    EXPECT_TRUE(BulkOut(meter).empty()) << what;
    for (auto& e : bench.Wire(meter)) {
      EXPECT_NE(e.kind, lrdsim::WireKind::kControl) << what;
    }
    // Without this, a transfer caused by one row of a table would be blamed on every row after it.
    bench.ClearWire();
  }
  lrdsim::DeviceId meter = -1;
};

// Numbers that are not slots 0..126, and slots that hold no open meter (1 is not open: only
// the meter at 0 is).
const int32_t kBadNumbers[] = {-1, 127, 128, 32767, 32768, -32768, 65535, 65536, INT32_MAX, INT32_MIN, 1};

// The buffers are refilled for each number, so a value changed by one refused call cannot hide
// behind the next. The capacities themselves are valid (20 bytes, 4 packets), which leaves the
// number as the only ground for refusal.
TEST_F(BadInput, EveryExportRefusesANumberThatIsNoOpenMeter) {
  char text[32];
  int16_t length;
  DataPacket packets[4];
  int16_t count;
  InstrumentState state;
  InstrumentState2 state2;
  // 65536 has zero in its low 16 bits: an export that narrowed the number before checking it would
  // act on the open meter 0. The wire and open-counter checks after the loop would show that.
  for (int32_t n : kBadNumbers) {
    SCOPED_TRACE(n);
    std::memset(text, 'x', sizeof text);
    length = 20;
    count = 4;
    EXPECT_EQ(lrdLibCloseDriver(n), LRD_FALSE);
    lrdLibFlush(n);
    EXPECT_EQ(lrdLibGetData(n, packets, &count), LRD_FALSE);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(lrdLibGetDataCount(n, &count), LRD_FALSE);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(lrdLibGetInstrumentState(n, &state), LRD_FALSE);
    EXPECT_EQ(lrdLibGetInstrumentState2(n, &state2), LRD_FALSE);
    EXPECT_EQ(lrdLibGetSerialNumber(n, text, &length), LRD_FALSE);
    EXPECT_EQ(lrdLibGetString(n, text, &length), LRD_FALSE);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(lrdLibPackagedSendReply(n, "wvl", text, &length), LRD_FALSE);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(lrdLibPutSerialNumber(n, "123456789", 9), LRD_FALSE);
    EXPECT_EQ(lrdLibSendCommand(n, "wvl"), LRD_FALSE);
    EXPECT_EQ(lrdLibSync(n), LRD_TRUE) << "it only chains other exports; its result is fixed";
    EXPECT_EQ(lrdLibGetZeroReply(n), LRD_ZERO_NO_REPLY);
    // The send fails and OpenSlot gives null, so the export returns LRD_TRUE before it reaches its
    // own "dst".
    EXPECT_EQ(lrdLibZeroStart(n), LRD_TRUE) << "its result is fixed; the channel refuses its commands";
    // 1 is a proper slot number that merely has no open meter, so opening it is not a range error
    // and is left out here.
    if (n != 1) {
      EXPECT_EQ(lrdLibOpenDriver(n), -1);
    }
  }
  ExpectNothingSent("bad numbers");
  EXPECT_EQ(bench.OpenCounter(meter), 1) << "the open meter is left as it was";
}

// One row per pointer argument of every export that takes one: the call with that pointer
// null, and what the export must answer.
struct NullCase {
  const char* what;
  std::function<int32_t(int32_t number)> call;
  int32_t failure;
};

TEST_F(BadInput, EveryPointerArgumentMayBeNull) {
  char text[64] = "kept";
  DataPacket packet{};
  const uint8_t raw[8] = {0x80, 1, 2, 3, 4, 5, 6, 0x15};
  int16_t length = 32;
  // The lambdas capture by reference, so all rows share the same text, packet and length that the
  // loop inspects afterwards. The two CopyBufferToDataPacket rows return LRD_FALSE themselves
  // because the export's result is not used; for them the test is that the call returns and packet
  // stays zero.
  const NullCase cases[] = {
      {"GetData packets", [&](int32_t n) { int16_t c = 4; return lrdLibGetData(n, nullptr, &c); }, LRD_FALSE},
      {"GetData count", [&](int32_t n) { return lrdLibGetData(n, &packet, nullptr); }, LRD_FALSE},
      {"GetDataCount", [&](int32_t n) { return lrdLibGetDataCount(n, nullptr); }, LRD_FALSE},
      {"GetInstrumentState", [&](int32_t n) { return lrdLibGetInstrumentState(n, nullptr); }, LRD_FALSE},
      {"GetInstrumentState2", [&](int32_t n) { return lrdLibGetInstrumentState2(n, nullptr); }, LRD_FALSE},
      {"GetSerialNumber buffer", [&](int32_t n) { return lrdLibGetSerialNumber(n, nullptr, &length); }, LRD_FALSE},
      {"GetSerialNumber length", [&](int32_t n) { return lrdLibGetSerialNumber(n, text, nullptr); }, LRD_FALSE},
      {"GetString buffer", [&](int32_t n) { return lrdLibGetString(n, nullptr, &length); }, LRD_FALSE},
      {"GetString length", [&](int32_t n) { return lrdLibGetString(n, text, nullptr); }, LRD_FALSE},
      {"PackagedSendReply command",
       [&](int32_t n) { return lrdLibPackagedSendReply(n, nullptr, text, &length); }, LRD_FALSE},
      {"PackagedSendReply reply",
       [&](int32_t n) { return lrdLibPackagedSendReply(n, "wvl", nullptr, &length); }, LRD_FALSE},
      {"PackagedSendReply length",
       [&](int32_t n) { return lrdLibPackagedSendReply(n, "wvl", text, nullptr); }, LRD_FALSE},
      {"PutSerialNumber", [&](int32_t n) { return lrdLibPutSerialNumber(n, nullptr, 9); }, LRD_FALSE},
      {"SendCommand", [&](int32_t n) { return lrdLibSendCommand(n, nullptr); }, LRD_FALSE},
      {"GetStatusChangeList", [&](int32_t) { return lrdLibGetStatusChangeList(nullptr); }, LRD_FALSE},
      {"DataPacketIsAttention", [&](int32_t) { return lrdLibDataPacketIsAttention(nullptr); }, LRD_FALSE},
      {"DataPacketIsOverrange", [&](int32_t) { return lrdLibDataPacketIsOverrange(nullptr); }, LRD_FALSE},
      {"DataWasDropped", [&](int32_t) { return lrdLibDataWasDropped(nullptr); }, LRD_FALSE},
      {"CopyBufferToDataPacket destination",
       [&](int32_t) { lrdLibCopyBufferToDataPacket(nullptr, raw); return LRD_FALSE; }, LRD_FALSE},
      {"CopyBufferToDataPacket source",
       [&](int32_t) { lrdLibCopyBufferToDataPacket(&packet, nullptr); return LRD_FALSE; }, LRD_FALSE},
  };
  for (const NullCase& c : cases) {
    length = 32;
    // Slot 0 is open, so the null pointer is the only thing wrong with the call.
    EXPECT_EQ(c.call(0), c.failure) << c.what;
    EXPECT_EQ(length, 32) << c.what << ": the length is left as it was";
    EXPECT_STREQ(text, "kept") << c.what;
    ExpectNothingSent(c.what);
  }
  DataPacket untouched{};
  EXPECT_EQ(std::memcmp(&packet, &untouched, sizeof packet), 0) << "a null source copies nothing";
}

// Accepted capacities are 1 to 511, so the list takes both sides of that range: 0 and negatives
// below, 512 and more above. A packaged exchange must refuse before it sends anything, even its
// opening data stop.
TEST_F(BadInput, CommandsAndCapacitiesOutOfRangeSendNothing) {
  const std::string longest(97, 'a'), tooLong(98, 'a');
  char reply[600];
  for (int16_t capacity : {int16_t{0}, int16_t{-1}, int16_t{-32768}, int16_t{512}, int16_t{600}, int16_t{32767}}) {
    SCOPED_TRACE(capacity);
    int16_t length = capacity;
    std::memset(reply, 'x', sizeof reply);
    EXPECT_EQ(lrdLibGetString(0, reply, &length), LRD_FALSE);
    EXPECT_EQ(length, capacity);
    EXPECT_EQ(lrdLibPackagedSendReply(0, "wvl", reply, &length), LRD_FALSE);
    EXPECT_EQ(length, capacity);
    EXPECT_EQ(reply[0], 'x');
    ExpectNothingSent("capacity");
  }
  // A valid capacity, so that the 98-character command is the only reason left to refuse.
  int16_t length = 100;
  EXPECT_EQ(lrdLibSendCommand(0, tooLong.c_str()), LRD_FALSE);
  EXPECT_EQ(lrdLibPackagedSendReply(0, tooLong.c_str(), reply, &length), LRD_FALSE);
  EXPECT_EQ(length, 100);
  ExpectNothingSent("command of 98 characters");
  EXPECT_EQ(lrdLibSendCommand(0, longest.c_str()), LRD_TRUE) << "97 characters are still a command";
  ASSERT_EQ(BulkOut(meter).size(), 1u);
  EXPECT_EQ(BulkOut(meter)[0].size(), 99u) << "97 characters and CR LF";
}

// At 100 packets a second, 55 ms leave about five packets in the ring; the test only relies on two
// or more.
TEST_F(BadInput, CountsThatDoNotFitTakeOnlyWhatIsQueued) {
  // A few packets wait in the ring once the stream has run briefly and stopped.
  bench.SetStream(meter, {.packetsPerSecond = 100});
  ASSERT_EQ(lrdLibSendCommand(0, "dst"), LRD_TRUE);
  lrd::platform::Sleep(55);
  ASSERT_EQ(lrdLibSendCommand(0, "dsp"), LRD_TRUE);
  // Lets the stream settle after the stop, since the count read next must still hold when the
  // packets are taken.
  lrd::platform::Sleep(100);
  int16_t queued = 0;
  ASSERT_EQ(lrdLibGetDataCount(0, &queued), LRD_TRUE);
  ASSERT_GE(queued, 2);
  ASSERT_LE(queued, lrd::lib::kRingSize);

  // The eight spare entries keep packets[queued] inside the array even when the ring is full, so
  // the guard check below can read it.
  DataPacket packets[lrd::lib::kRingSize + 8];
  std::memset(packets, 0x5A, sizeof packets);
  // The call succeeds but takes nothing: the later read still finds all the packets, starting with
  // number 1.
  int16_t count = -5;
  EXPECT_EQ(lrdLibGetData(0, packets, &count), LRD_TRUE);
  EXPECT_EQ(count, 0) << "a negative count is taken as 0";
  uint32_t first;
  std::memcpy(&first, &packets[0], sizeof first);
  EXPECT_EQ(first, 0x5A5A5A5Au) << "and writes nothing";

  // More asked for than the ring can hold: only the queued packets are written, and the
  // count says how many.
  count = 32767;
  EXPECT_EQ(lrdLibGetData(0, packets, &count), LRD_TRUE);
  EXPECT_EQ(count, queued);
  EXPECT_EQ(packets[0].Value, 1.0f) << "the bench numbers its packets from 1";
  // With the first value 1 and the last equal to the count, the packets come out oldest first.
  EXPECT_EQ(packets[queued - 1].Value, static_cast<float>(queued));
  uint32_t guard;
  std::memcpy(&guard, &packets[queued], sizeof guard);
  EXPECT_EQ(guard, 0x5A5A5A5Au) << "nothing beyond the packets taken";
}

TEST_F(BadInput, SerialNumberLengthsOutOfRangeAreSafe) {
  // The caller's buffer holds at least 16 bytes whatever count it passes.
  char buffer[32];
  for (int16_t capacity : {int16_t{0}, int16_t{-1}, int16_t{-32768}, int16_t{1}}) {
    SCOPED_TRACE(capacity);
    std::memset(buffer, 'x', sizeof buffer);
    int16_t length = capacity;
    // With capacity 1 or less the serial number does not fit, so "(unknown)" is copied instead:
    // ten bytes with its NUL, whatever the capacity says.
    EXPECT_EQ(lrdLibGetSerialNumber(0, buffer, &length), LRD_TRUE);
    EXPECT_STREQ(buffer, "(unknown)") << "the number does not fit what the caller accepts";
    for (size_t i = 16; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'x') << i;
  }
  // A serial number to set that is longer than the meter takes, or of a negative length.
  const std::string longText(300, '7');
  // Only the low 16 bits count: -1 stays -1 and INT32_MIN becomes 0, both below 1; 300 is above
  // the limit; 65536 + 9 becomes 9 and is accepted.
  for (int32_t length : {-1, INT32_MIN, 300, 65536 + 9}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(lrdLibPutSerialNumber(0, longText.c_str(), length), length == 65536 + 9 ? LRD_TRUE : LRD_FALSE)
        << "the length is a 16-bit count in a 32-bit argument";
  }
  // The accepted call sends SNM and nine sevens, 14 bytes with CR LF.
  for (const auto& sent : BulkOut(meter)) {
    EXPECT_LE(sent.size(), 100u) << "no command beyond the command limit reaches the meter";
  }
}

}  // namespace
