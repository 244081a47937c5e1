// The command channel against the bench meter's bridge and processor; the wire is read
// back from the bench's log.
#include <cstring>
#include <string>

#include "fresh_library.h"

namespace {

namespace plat = lrd::platform;
using lrdsim::BulkOutFault;
using lrdsim::WireKind;
using Bytes = std::vector<uint8_t>;

// Runs commands and reads against one open bench meter in slot 0, with the bench told what to
// answer, how late and with which faults. Results are judged by the bulk-out transfers in the wire
// log, the packets left in the ring and the library's own flags. Bytes queued for bulk-in are
// built from packets, filler and text; Exchange and Read then fetch them through the two reply
// exports and keep the returned length for the test. The "ini1" switch is library-wide state, so a
// test that sets it ends with "ini0".
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// With passOn false the packet lacks bit 6, and the reply walk then drops it instead of storing it
// in the ring.
Bytes Packet(float value, uint16_t word, bool passOn) {
  auto p = lrdsim::EncodeMeterPacket(lrdsim::FloatBits(value), word, passOn);
  return Bytes(p.begin(), p.end());
}

// Puts the parts back to back, so one queued block can hold packets, filler and reply text in a
// chosen order.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Channel : public FreshLibrary {
 protected:
  void SetUp() override {
    FreshLibrary::SetUp();
    meter = OpenMeter();
  }

  lrd::lib::DeviceSlot& Slot() { return lrd::lib::Lib().slots[0]; }
  // The base function needs its class name here, because this overload hides it.
  std::vector<Bytes> BulkOut() { return FreshLibrary::BulkOut(meter); }

  // A packaged exchange as a client makes it; `reply` gets the text by its length.
  int16_t Exchange(const char* command, std::string& reply, int16_t capacity = 256) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, 'x');
    int16_t length = capacity;
    int16_t result = lrdLibPackagedSendReply(0, command, buffer.data(), &length);
    // A failed exchange leaves the length at the capacity, which is no text length: after a
    // timeout with 256 the reply is made empty rather than 256 bytes of buffer. A successful reply
    // that fills the capacity is kept.
    reply.assign(buffer.data(), static_cast<size_t>(length == capacity && result == LRD_FALSE ? 0 : length));
    lastLength = length;
    return result;
  }

  int16_t Read(std::string& reply, int16_t capacity = 256) {
    std::vector<char> buffer(static_cast<size_t>(capacity), 'x');
    int16_t length = capacity;
    int16_t result = lrdLibGetString(0, buffer.data(), &length);
    // A refused negative capacity comes back unchanged and would become a huge size in the cast,
    // so it is taken as 0.
    reply.assign(buffer.data(), static_cast<size_t>(std::max<int16_t>(length, 0)));
    lastLength = length;
    // The whole buffer is kept because the length stops at the first NUL, and some tests look at
    // the bytes behind it.
    lastBuffer = buffer;
    return result;
  }

  int16_t Queued() {
    // Stays -1 if the count cannot be had, which no real count can be mistaken for.
    int16_t count = -1;
    lrdLibGetDataCount(0, &count);
    return count;
  }

  lrdsim::DeviceId meter = -1;
  int16_t lastLength = 0;
  std::vector<char> lastBuffer;
};

TEST_F(Channel, ControlWordsGoAsSingleBytesWhateverTheirCase) {
  struct Case {
    const char* word;
    uint8_t byte;
    int streamingAfter;  // -1: unchanged
  } cases[] = {{"DSP", 0x03, 0}, {"dst", 0x02, 1}, {"DsP", 0x03, 0}, {"PWR", 0x05, -1},
               {"pwr0", 0x04, -1}, {"Pwr1", 0x06, -1}, {"DST", 0x02, 1}};
  // The order matters: the third word leaves the flag at 0, the three power words must keep it
  // there, and the last one sets it to 1 for the bridge check after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    bench.ClearWire();
    int before = Slot().Streaming.load();
    EXPECT_EQ(lrdLibSendCommand(0, c.word), LRD_TRUE);
    EXPECT_EQ(BulkOut(), (std::vector<Bytes>{{c.byte}}));
    EXPECT_EQ(Slot().Streaming.load(), c.streamingAfter < 0 ? before : c.streamingAfter);
  }
  EXPECT_TRUE(bench.StreamFlag(meter)) << "the bridge keeps the stream flag the bytes set";
  lrdLibSendCommand(0, "dsp");
  EXPECT_FALSE(bench.StreamFlag(meter));
}

TEST_F(Channel, CommandLinesGetCrLfAndLongOnesAreRefused) {
  EXPECT_EQ(lrdLibSendCommand(0, "ABCDEFG"), LRD_TRUE);
  std::string t97(97, 'Q');
  EXPECT_EQ(lrdLibSendCommand(0, t97.c_str()), LRD_TRUE);
  std::string t98(98, 'Q');
  EXPECT_EQ(lrdLibSendCommand(0, t98.c_str()), LRD_FALSE);
  EXPECT_EQ(lrdLibSendCommand(0, nullptr), LRD_FALSE);
  auto out = BulkOut();
  ASSERT_EQ(out.size(), 2u) << "nothing sent for a refused text";
  EXPECT_EQ(out[0], Of("ABCDEFG\r\n"));
  EXPECT_EQ(out[1].size(), 99u);
  EXPECT_EQ(bench.LinesReceived(meter), (std::vector<std::string>{"ABCDEFG", t97}));
}

// The switch behaves differently by route: sent as a plain command "ini1" puts nothing on the
// wire, while through the packaged exchange it sends the data stop. In both cases later exchanges
// go without stop and start until "ini0".
TEST_F(Channel, TheBracketSwitchStopsOnceAndRestartsOnce) {
  EXPECT_EQ(lrdLibSendCommand(0, "ini1"), LRD_BRACKET_SUPPRESSED);
  EXPECT_TRUE(BulkOut().empty());
  EXPECT_EQ(lrd::lib::Lib().BracketSuppressed.load(), 1);

  std::string reply;
  EXPECT_EQ(Exchange("VER", reply), LRD_TRUE);
  EXPECT_EQ(reply, "LRD2 1.00");
  EXPECT_EQ(BulkOut(), (std::vector<Bytes>{Of("VER\r\n")})) << "no bracket while suppressed";

  bench.ClearWire();
  EXPECT_EQ(Exchange("ini0", reply), LRD_TRUE);
  EXPECT_EQ(BulkOut(), (std::vector<Bytes>{{0x02}}));
  EXPECT_EQ(lrd::lib::Lib().BracketSuppressed.load(), 0);

  bench.ClearWire();
  EXPECT_EQ(Exchange("VER", reply), LRD_TRUE);
  // The normal bracket: data stop, command line, data start.
  EXPECT_EQ(BulkOut(), (std::vector<Bytes>{{0x03}, Of("VER\r\n"), {0x02}}));

  bench.ClearWire();
  EXPECT_EQ(Exchange("ini1", reply), LRD_TRUE);
  EXPECT_EQ(BulkOut(), (std::vector<Bytes>{{0x03}})) << "stopped once, and left stopped";
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, APackagedExchangeCutsTheLineEndAndTheMeterRefusesWithErr) {
  std::string reply;
  EXPECT_EQ(Exchange("PWR", reply), LRD_TRUE);
  EXPECT_EQ(reply, "1");
  EXPECT_EQ(lastLength, 1);
  // An unknown command is still a successful exchange; the refusal is only in the reply text.
  EXPECT_EQ(Exchange("XYZ123", reply), LRD_TRUE);
  EXPECT_EQ(reply, "ERR");
}

TEST_F(Channel, PacketsAheadOfTheReplyGoToTheRingWhenMarked) {
  // Two 8-byte packets, then four bytes of text. The plain read stores the packets and hands out
  // the text with its CR LF.
  bench.QueueBulkIn(meter, Join({Packet(1, 1, true), Packet(2, 2, true), Of("OK\r\n")}));
  std::string reply;
  EXPECT_EQ(Read(reply), LRD_TRUE);
  EXPECT_EQ(reply, "OK\r\n");
  EXPECT_EQ(lastLength, 4);
  EXPECT_EQ(Queued(), 2);

  bench.SetSilent(meter, true);  // only the read below answers
  // Through the packaged exchange the same read becomes "OK" with length 2.
  lrdLibSendCommand(0, "ini1");
  // The ring still holds two packets from the first read. Packet 3 makes it three and packet 4 is
  // dropped.
  bench.QueueBulkIn(meter, Join({Packet(3, 3, true), Packet(4, 4, false), Of("OK\r\n")}));
  EXPECT_EQ(Exchange("TST", reply), LRD_TRUE);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(lastLength, 2);
  EXPECT_EQ(Queued(), 3) << "a packet without bit 6 is skipped, not stored";
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, TheReplyWalkSkipsFillerAndTakesABareReadWhole) {
  std::string reply;
  // Sixteen zero bytes are two whole 8-byte filler groups, which the walk steps over to reach the
  // text.
  bench.QueueBulkIn(meter, Join({Packet(1, 1, true), Bytes(16, 0), Of("LINE\r\n")}));
  EXPECT_EQ(Read(reply), LRD_TRUE);
  EXPECT_EQ(reply, "LINE\r\n");

  bench.QueueBulkIn(meter, Join({Of("AB"), Bytes(2, 0), Of("CD")}));
  EXPECT_EQ(Read(reply), LRD_TRUE);
  EXPECT_EQ(lastLength, 2) << "the length stops at the first NUL";
  EXPECT_EQ(std::string(lastBuffer.data(), 6), std::string("AB\0\0CD", 6)) << "the read is taken whole";

  // A partial zero group is no filler: the text starts there and is empty.
  bench.QueueBulkIn(meter, Join({Packet(1, 1, true), Bytes(3, 0)}));
  // Success with length 0 means an empty text arrived; a read that got no answer also gives length
  // 0 but returns LRD_FALSE.
  EXPECT_EQ(Read(reply), LRD_TRUE);
  EXPECT_EQ(lastLength, 0);
}

TEST_F(Channel, ALineFeedWithoutCarriageReturnPassesUnchanged) {
  // Keeps the meter's own answer to "ONE" out of the pipe, so the queued bytes are the only reply.
  bench.SetSilent(meter, true);
  lrdLibSendCommand(0, "ini1");
  bench.QueueBulkIn(meter, Of("A\n"));
  std::string reply;
  EXPECT_EQ(Exchange("ONE", reply), LRD_TRUE);
  EXPECT_EQ(reply, "A\n");
  EXPECT_EQ(lastLength, 2);
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, NoAnswerReturnsZeroWithAClearedBufferOnTheVirtualClock) {
  bench.SetSilent(meter, true);
  std::string reply;
  uint64_t before = lrd::clock::NowMs();
  EXPECT_EQ(Read(reply), LRD_FALSE);
  EXPECT_EQ(lastLength, 0);
  for (char c : lastBuffer) ASSERT_EQ(c, '\0');
  // 20 times 1210 ms is 24200 ms, passed on the virtual clock.
  EXPECT_EQ(lrd::clock::NowMs() - before, 20u * (1200 + 10)) << "20 counted attempts";

  bench.ClearWire();
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  int16_t length = 64;
  // Unlike the plain read, which sets the length to 0, a packaged exchange without an answer
  // leaves it alone; only the buffer is cleared.
  EXPECT_EQ(lrdLibPackagedSendReply(0, "VER", buffer, &length), LRD_FALSE);
  EXPECT_EQ(length, 64) << "the caller's length is not changed";
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(BulkOut().back(), Bytes{0x02}) << "the closing data start still goes";
}

TEST_F(Channel, AReplyThatComesTooLateWaitsInThePipeForTheNextRead) {
  bench.SetReplyDelay(meter, 60000);
  lrdLibSendCommand(0, "ini1");  // no closing data start: the reader stays out of the pipe
  std::string reply;
  EXPECT_EQ(Exchange("VER", reply), LRD_FALSE);
  // The exchange gives up after about 24200 ms and this adds 30000, so some 5800 ms of the delay
  // remain, well within the waiting time of the next read.
  plat::Sleep(30000);
  EXPECT_EQ(Read(reply), LRD_TRUE);
  EXPECT_EQ(reply, "LRD2 1.00\r\n");
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, AStreamingMeterThatNeverAnswersCannotHoldGetString) {
  bench.SetStream(meter, {.packetsPerSecond = 800});
  bench.SetSilent(meter, true);
  lrdLibSendCommand(0, "ini1");
  lrdLibSendCommand(0, "dst");
  // The stop clears the streaming flag, and the bench stream is then started directly, so packets
  // flow while the library believes the meter is stopped. The pipe never runs dry, and the read
  // must still end without a text.
  lrdLibSendCommand(0, "dsp");  // the reader stays out of the pipe; the meter goes on
  bench.StartStream(meter);
  std::string reply;
  EXPECT_EQ(Read(reply, 64), LRD_FALSE);
  EXPECT_EQ(lastLength, 0);
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, AReplyBehindAStreamIsFoundAndThePacketsKept) {
  bench.SetStream(meter, {.packetsPerSecond = 400});
  bench.SetReplyDelay(meter, 7);
  lrdLibSendCommand(0, "ini1");
  bench.StartStream(meter);
  // At 400 packets a second about eight are waiting when the command goes out, and more arrive
  // during the 7 ms before the reply.
  plat::Sleep(20);  // a few packets queue up ahead of the reply
  std::string reply;
  EXPECT_EQ(Exchange("VER", reply), LRD_TRUE);
  EXPECT_EQ(reply.substr(0, 9), "LRD2 1.00");
  EXPECT_GT(Queued(), 0);
  lrdLibSendCommand(0, "ini0");
}

TEST_F(Channel, ShortAndStalledSendsFail) {
  bench.SetBulkOutFault(meter, BulkOutFault::kShort, 4, 1);
  EXPECT_EQ(lrdLibSendCommand(0, "ABCDEFG"), LRD_FALSE);
  bench.SetBulkOutFault(meter, BulkOutFault::kStall, 0, 1);
  EXPECT_EQ(lrdLibSendCommand(0, "dst"), LRD_FALSE);
  EXPECT_EQ(Slot().Streaming.load(), 1) << "the flag changes whether or not the byte goes";

  // A packaged exchange whose command does not go whole still reads and restarts.
  bench.SetBulkOutFault(meter, BulkOutFault::kShort, 2, 1);
  bench.SetSilent(meter, true);
  bench.ClearWire();
  std::string reply;
  lrdLibSendCommand(0, "dsp");
  bench.ClearWire();
  EXPECT_EQ(Exchange("VERX", reply), LRD_FALSE);
  auto out = BulkOut();
  // Stop, command and start: a failed command send does not cut the exchange short, so the stream
  // is not left stopped.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back(), Bytes{0x02});
}

TEST_F(Channel, BadCapacitiesAndNullsAreRefusedWithTheLengthUnchanged) {
  char buffer[600];
  for (int16_t capacity : std::initializer_list<int16_t>{0, -1, 512, 600, -32768}) {
    SCOPED_TRACE(capacity);
    int16_t length = capacity;
    EXPECT_EQ(lrdLibGetString(0, buffer, &length), LRD_FALSE);
    EXPECT_EQ(length, capacity);
    EXPECT_EQ(lrdLibPackagedSendReply(0, "VER", buffer, &length), LRD_FALSE);
    EXPECT_EQ(length, capacity);
  }
  int16_t length = 10;
  EXPECT_EQ(lrdLibGetString(0, nullptr, &length), LRD_FALSE);
  EXPECT_EQ(lrdLibGetString(0, buffer, nullptr), LRD_FALSE);
  EXPECT_EQ(lrdLibPackagedSendReply(0, nullptr, buffer, &length), LRD_FALSE);
  // The refusals come before the opening data stop, so a bad call cannot halt a running stream.
  EXPECT_TRUE(BulkOut().empty());
}

TEST_F(Channel, SyncStopsDrainsAndRestarts) {
  bench.QueueBulkIn(meter, Of("stale"));
  EXPECT_EQ(lrdLibSync(0), LRD_TRUE);
  std::vector<WireKind> kinds;
  for (auto& e : bench.Wire(meter)) kinds.push_back(e.kind);
  // Between stop and restart come two rounds of abort and read. They clear the leftover "stale"
  // bytes, which a later read could otherwise take for its reply.
  EXPECT_EQ(kinds, (std::vector<WireKind>{WireKind::kBulkOut, WireKind::kAbort, WireKind::kBulkIn,
                                          WireKind::kAbort, WireKind::kBulkIn, WireKind::kBulkOut}));
  EXPECT_EQ(BulkOut(), (std::vector<Bytes>{{0x03}, {0x02}}));
  EXPECT_EQ(lrdLibSync(5), LRD_TRUE) << "a slot that is not open still answers -1";
}

TEST_F(Channel, TheBridgeAnswersPowerLocallyWhenTheMeterIsOff) {
  std::string reply;
  bench.SetMeterPower(meter, false);
  EXPECT_EQ(Exchange("pwr", reply), LRD_TRUE);
  EXPECT_EQ(reply, "0");
  EXPECT_TRUE(bench.LinesReceived(meter).empty()) << "answered by the bridge itself";

  uint64_t before = lrd::clock::NowMs();
  EXPECT_EQ(Exchange("pwr1", reply), LRD_TRUE);
  EXPECT_EQ(reply, "1");
  EXPECT_GE(lrd::clock::NowMs() - before, 500u) << "the bridge waits for the meter to come up";
  EXPECT_TRUE(bench.MeterPowered(meter));

  EXPECT_EQ(Exchange("pwr", reply), LRD_TRUE);
  EXPECT_EQ(reply, "1") << "now the meter answers itself";
  // Just one line in the log: the earlier "pwr" and "pwr1" were answered by the bridge and never
  // passed on.
  EXPECT_EQ(bench.LinesReceived(meter), (std::vector<std::string>{"PWR"}));

  bench.SetMeterPower(meter, false);
  bench.SetPowerOnFails(meter, true);
  // A failed power-on is still a successful exchange; the caller learns of it from the "0" in the
  // text.
  EXPECT_EQ(Exchange("pwr1", reply), LRD_TRUE);
  EXPECT_EQ(reply, "0");
}

}  // namespace
