// The reply walk of lrdLibGetString over any sequence of reads: packets and filler ahead
// of the reply, replies cut by the capacity, reads that bring nothing, meters that only
// stream. Every call is held against the reply rules read by a model of our own (the
// reply text, its length, the cleared buffer, which packets reach the ring and how many
// reads it took), and against the promises that hold whatever the model says: the call
// ends within its attempts, writes nothing beyond the capacity, and leaves the ring whole.
//
// Input: two bytes capacity (1 + little-endian value modulo 511), one byte the packets
// already in the ring (modulo 129), one byte the ring's read position (modulo 128), then
// the reads: each a two-byte little-endian length (modulo 512; 0 is a read that brings
// nothing) and that many bytes, fewer when the input ends.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "check.h"
#include "chunk_transport.h"
#include "library/lrdlib.h"
#include "library/platform/clock.h"
#include "library/platform/platform.h"
#include "library/src/state.h"

namespace {

namespace plat = lrd::platform;
using lrd::lib::DeviceSlot;
using lrd::lib::kPacketSize;
using lrd::lib::kRingSize;
using lrd::lib::MeterPacket;

// The bounds the channel promises: 20 reads that bring nothing, each a 1200 ms wait and a
// 10 ms pause, and at most 100 reads that bring only packets and filler.
constexpr int kCountedAttempts = 20;
constexpr int kPacketOnlyReads = 100;
constexpr uint64_t kEmptyAttemptMs = 1200 + 10;
constexpr int kDevice = 0;

struct Input {
  int16_t capacity = 1;
  int32_t ringCount = 0;
  int32_t readIndex = 0;
  std::vector<std::vector<uint8_t>> reads;
};

Input Split(const uint8_t* data, size_t size) {
  Input in;
  in.capacity = static_cast<int16_t>(1 + (data[0] | data[1] << 8) % 511);
  in.ringCount = data[2] % (kRingSize + 1);
  in.readIndex = data[3] % kRingSize;
  size_t at = 4;
  while (at + 2 <= size) {
    size_t length = (data[at] | data[at + 1] << 8) % 512;
    at += 2;
    length = std::min(length, size - at);
    in.reads.emplace_back(data + at, data + at + length);
    at += length;
  }
  return in;
}

struct Outcome {
  int16_t result = LRD_FALSE;
  int16_t length = 0;
  std::vector<char> buffer;
  std::vector<MeterPacket> stored;
  int reads = 0;
};

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The reply rules: a read whose first byte has bit 7 clear is reply text from its start;
// otherwise it is walked in 8-byte groups, packets (bit 7) skipped and those marked with
// bit 6 passed to the ring when whole, full zero groups skipped as filler, and the text
// starts at the first other group. A read with no text does not count as an attempt.
Outcome Expect(const Input& in) {
  Outcome out;
  out.buffer.assign(static_cast<size_t>(in.capacity), '\0');
  std::deque<std::vector<uint8_t>> pipe(in.reads.begin(), in.reads.end());
  int32_t room = kRingSize - in.ringCount;
  int attempts = 0, packetOnly = 0;
  while (attempts < kCountedAttempts && packetOnly < kPacketOnlyReads) {
    ++out.reads;
    std::vector<uint8_t> read;
    if (!pipe.empty()) {
      std::vector<uint8_t>& front = pipe.front();
      size_t n = std::min(front.size(), static_cast<size_t>(in.capacity));
      read.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == front.size()) {
        pipe.pop_front();
      } else {
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    if (read.empty()) {
      ++attempts;
      continue;
    }
    size_t text = 0;
    bool found = (read[0] & 0x80) == 0;
    for (size_t group = 0; !found && group < read.size(); group += kPacketSize) {
      const size_t left = read.size() - group;
      if (read[group] & 0x80) {
        if ((read[group] & 0x40) && left >= kPacketSize && room > 0) {
          MeterPacket p;
          std::memcpy(p.bytes, &read[group], kPacketSize);
          out.stored.push_back(p);
          --room;
        }
      } else if (left < kPacketSize || !AllZero(&read[group], kPacketSize)) {
        text = group;
        found = true;
      }
    }
    if (!found) {
      ++packetOnly;
      continue;
    }
    std::memcpy(out.buffer.data(), read.data() + text, read.size() - text);
    out.length = static_cast<int16_t>(strnlen(out.buffer.data(), out.buffer.size()));
    out.result = LRD_TRUE;
    return out;
  }
  return out;
}

// What the ring holds before the call: every place, used or not, with a pattern of its
// own, so that a write to the wrong place shows.
MeterPacket Pattern(int place) {
  MeterPacket p;
  for (int i = 0; i < kPacketSize; ++i) p.bytes[i] = static_cast<uint8_t>(0xE0 ^ (place * 8 + i));
  return p;
}

bool Same(const MeterPacket& a, const MeterPacket& b) { return std::memcmp(a.bytes, b.bytes, kPacketSize) == 0; }

DeviceSlot& Slot() { return lrd::lib::Lib().slots[kDevice]; }

void Lock() {
  LRD_FUZZ_CHECK(plat::WaitOne(Slot().QueueMutex, 0) == plat::kWaitObject0, "the data-queue lock was left taken");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lrd::clock::UseVirtual();
  lrd::clock::JoinClock();
  lrd::fuzz::InstallChunkTransport();
  // Opened once, as a client would: the slot's objects and its idle reader thread are the
  // real ones. The reader stays out of the pipe, since the stream is never started.
  LRD_FUZZ_CHECK(lrdLibOpenDriver(kDevice) == kDevice, "the fuzz meter did not open");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const Input in = Split(data, size);
  const Outcome expected = Expect(in);

  DeviceSlot& slot = Slot();
  Lock();
  for (int i = 0; i < kRingSize; ++i) slot.Ring[i] = Pattern(i);
  slot.ReadIndex = in.readIndex;
  slot.Count = in.ringCount;
  slot.WriteIndex = (in.readIndex + in.ringCount) % kRingSize;
  plat::ReleaseMutex(slot.QueueMutex);
  lrd::fuzz::Pipe().Load(in.reads);

  // Exactly the capacity, on the heap: a byte written past it is AddressSanitizer's.
  const size_t capacity = static_cast<size_t>(in.capacity);
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::memset(buffer.get(), 0x5A, capacity);
  int16_t length = in.capacity;
  const uint64_t before = lrd::clock::NowMs();
  const int16_t result = lrdLibGetString(kDevice, buffer.get(), &length);
  const uint64_t spent = lrd::clock::NowMs() - before;
  const lrd::fuzz::ChunkPipe& pipe = lrd::fuzz::Pipe();

  // What holds whatever the reads were.
  LRD_FUZZ_CHECK(result == LRD_TRUE || result == LRD_FALSE, "result %d", result);
  LRD_FUZZ_CHECK(pipe.reads() <= kCountedAttempts + kPacketOnlyReads, "%d reads", pipe.reads());
  LRD_FUZZ_CHECK(spent <= kCountedAttempts * kEmptyAttemptMs, "%llu ms of the clock",
                 static_cast<unsigned long long>(spent));
  LRD_FUZZ_CHECK(pipe.largestRequest() <= in.capacity, "a read asked for %d bytes, capacity %d",
                 pipe.largestRequest(), in.capacity);
  if (result == LRD_FALSE) {
    LRD_FUZZ_CHECK(length == 0, "no reply, length %d", length);
    LRD_FUZZ_CHECK(AllZero(reinterpret_cast<const uint8_t*>(buffer.get()), capacity), "no reply, buffer not cleared");
  } else {
    LRD_FUZZ_CHECK(length >= 0 && length <= in.capacity, "length %d, capacity %d", length, in.capacity);
    LRD_FUZZ_CHECK(std::memchr(buffer.get(), 0, static_cast<size_t>(length)) == nullptr, "a NUL inside the length");
    // A reply that fills the whole capacity has no room for its NUL; callers go by the
    // length. Any shorter one is terminated in the buffer.
    LRD_FUZZ_CHECK(length == in.capacity || buffer[static_cast<size_t>(length)] == '\0', "reply not terminated");
  }

  // What the reply rules say.
  LRD_FUZZ_CHECK(result == expected.result, "result %d, expected %d", result, expected.result);
  LRD_FUZZ_CHECK(length == expected.length, "length %d, expected %d", length, expected.length);
  LRD_FUZZ_CHECK(std::memcmp(buffer.get(), expected.buffer.data(), capacity) == 0, "the buffer differs from the reply");
  LRD_FUZZ_CHECK(pipe.reads() == expected.reads, "%d reads, expected %d", pipe.reads(), expected.reads);

  // The ring: whole, the old packets kept, the new ones behind them in order, and no
  // other place touched.
  Lock();
  const int32_t count = slot.Count, readIndex = slot.ReadIndex, writeIndex = slot.WriteIndex;
  LRD_FUZZ_CHECK(count >= 0 && count <= kRingSize, "count %d", count);
  LRD_FUZZ_CHECK(readIndex == in.readIndex, "read position moved from %d to %d", in.readIndex, readIndex);
  LRD_FUZZ_CHECK(writeIndex == (readIndex + count) % kRingSize, "write %d, read %d, count %d", writeIndex, readIndex,
                 count);
  const int32_t added = count - in.ringCount;
  LRD_FUZZ_CHECK(added == static_cast<int32_t>(expected.stored.size()), "%d packets stored, expected %zu", added,
                 expected.stored.size());
  for (int k = 0; k < kRingSize; ++k) {
    const int place = (readIndex + k) % kRingSize;
    const bool isNew = k >= in.ringCount && k < count;
    const MeterPacket& want = isNew ? expected.stored[static_cast<size_t>(k - in.ringCount)] : Pattern(place);
    LRD_FUZZ_CHECK(Same(slot.Ring[place], want), "ring place %d (%s)", place, isNew ? "new" : "untouched");
  }
  plat::ReleaseMutex(slot.QueueMutex);
  lrd::fuzz::Pipe().Clear();
  return 0;
}
