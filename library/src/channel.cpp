// The command channel: control words and command lines out, reply lines in.
#include <cstring>

#include "../lrdlib.h"
#include "stream.h"

namespace lrd::lib {

namespace {

constexpr int kCommandBufferSize = 100;
constexpr size_t kMaxCommandLength = kCommandBufferSize - 3;  // room for CR LF and NUL
constexpr uint32_t kSendWaitMs = 50;
constexpr uint32_t kReplyReadWaitMs = 1200;
constexpr uint32_t kEmptyReadPauseMs = 10;
constexpr int kReplyAttempts = 20;
constexpr int kPackagedReplyTries = 2;
// Reads that bring only packets and filler do not count as attempts; a meter that keeps
// streaming and never answers ends the wait after this many of them.
constexpr int kMaxPacketOnlyReads = 100;
constexpr int16_t kMaxCapacity = kStagingSize - 1;

bool SameWord(const char* text, const char* word) {
  for (; *text && *word; ++text, ++word) {
    char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (a != *word) return false;
  }
  return *text == '\0' && *word == '\0';
}

bool IsZeroGroup(const uint8_t* p) {
  for (int i = 0; i < kPacketSize; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Where the reply text starts in one read, or -1 when the read held only packets and
// filler. Packets marked for the ring on the way are stored.
int32_t FindReplyText(DeviceSlot& slot, const uint8_t* read, int32_t length, bool& lockGaveUp) {
  if ((read[0] & 0x80) == 0) return 0;
  int32_t offset = 0;
  while (offset < length) {
    const uint8_t first = read[offset];
    if (first & 0x80) {
      if ((first & 0x40) && length - offset >= kPacketSize) StoreOneGroup(slot, read + offset, &lockGaveUp);
      offset += kPacketSize;
    } else if (length - offset >= kPacketSize && IsZeroGroup(read + offset)) {
      offset += kPacketSize;
    } else {
      return offset;
    }
  }
  return -1;
}

bool ValidCapacity(const int16_t* length) { return length != nullptr && *length >= 1 && *length <= kMaxCapacity; }

}  // namespace

}  // namespace lrd::lib

using namespace lrd;
using namespace lrd::lib;

extern "C" LRD_API int16_t LRD_CALL lrdLibSendCommand(int32_t deviceNumber, const char* command) {
  DeviceSlot* slot = OpenSlot(deviceNumber);
  if (slot == nullptr || command == nullptr) return LRD_FALSE;
  uint8_t message[kCommandBufferSize] = {};
  int32_t length = 1;
  // The flag changes before the event, so that the woken reader sees it.
  if (SameWord(command, "dsp")) {
    slot->StoppedWhileStreaming = slot->Streaming.exchange(0);
    platform::SetEvent(slot->DataStopEvent);
    message[0] = 0x03;
  } else if (SameWord(command, "dst")) {
    slot->Streaming = 1;
    platform::SetEvent(slot->DataStartEvent);
    message[0] = 0x02;
  } else if (SameWord(command, "pwr")) {
    message[0] = 0x05;
  } else if (SameWord(command, "pwr0")) {
    message[0] = 0x04;
  } else if (SameWord(command, "pwr1")) {
    message[0] = 0x06;
  } else if (SameWord(command, "ini1")) {
    Lib().BracketSuppressed = 1;
    return LRD_BRACKET_SUPPRESSED;
  } else if (SameWord(command, "ini0")) {
    Lib().BracketSuppressed = 0;
    return LRD_BRACKET_RESTORED;
  } else {
    size_t text = strnlen(command, kMaxCommandLength + 1);
    if (text > kMaxCommandLength) return LRD_FALSE;  // would overrun the message buffer
    std::memcpy(message, command, text);
    message[text] = '\r';
    message[text + 1] = '\n';
    length = static_cast<int32_t>(text + 2);
  }
  int32_t sent = length;
  slot->Device->BulkOutEndPt()->XferData(message, sent, kSendWaitMs);
  platform::Sleep(0);
  return sent == length ? LRD_TRUE : LRD_FALSE;
}

extern "C" LRD_API int16_t LRD_CALL lrdLibGetString(int32_t deviceNumber, char* buffer, int16_t* length) {
  DeviceSlot* slot = OpenSlot(deviceNumber);
  if (slot == nullptr || buffer == nullptr || !ValidCapacity(length)) return LRD_FALSE;
  const int32_t capacity = *length;
  uint8_t staging[kStagingSize];
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  int attempts = 0;
  int packetOnlyReads = 0;
  bool lockGaveUp = false;
  while (attempts < kReplyAttempts && packetOnlyReads < kMaxPacketOnlyReads) {
    int32_t got = ReadBulkIn(*slot, staging, capacity, kReplyReadWaitMs);
    if (got == 0) {
      platform::Sleep(kEmptyReadPauseMs);
      ++attempts;
      continue;
    }
    int32_t text = FindReplyText(*slot, staging, got, lockGaveUp);
    if (text < 0) {
      ++packetOnlyReads;
      continue;
    }
    std::memcpy(buffer, staging + text, static_cast<size_t>(got - text));
    *length = static_cast<int16_t>(strnlen(buffer, static_cast<size_t>(capacity)));
    return LRD_TRUE;
  }
  *length = 0;
  return LRD_FALSE;
}

extern "C" LRD_API int16_t LRD_CALL lrdLibPackagedSendReply(int32_t deviceNumber, const char* command, char* reply,
                                                            int16_t* length) {
  if (OpenSlot(deviceNumber) == nullptr || command == nullptr || reply == nullptr || !ValidCapacity(length)) {
    return LRD_FALSE;
  }
  // A command the channel will refuse gets no reply: stopping the stream and waiting out
  // every reply try for it would only cost the caller time.
  if (strnlen(command, kMaxCommandLength + 1) > kMaxCommandLength) return LRD_FALSE;
  const bool bracket = Lib().BracketSuppressed.load() == 0;
  if (bracket) {
    lrdLibSendCommand(deviceNumber, "dsp");
    lrdLibFlush(deviceNumber);
  }
  int16_t sent = lrdLibSendCommand(deviceNumber, command);
  if (sent == LRD_BRACKET_SUPPRESSED) return LRD_TRUE;  // the stream stays stopped
  if (sent == LRD_BRACKET_RESTORED) {
    lrdLibSendCommand(deviceNumber, "dst");
    return LRD_TRUE;
  }
  const int16_t capacity = *length;
  int16_t got = 0;
  for (int i = 0; i < kPackagedReplyTries && got <= 0; ++i) {
    got = capacity;
    lrdLibGetString(deviceNumber, reply, &got);
  }
  int16_t result = LRD_FALSE;
  bool restInPipe = false;
  if (got > 0) {
    result = LRD_TRUE;
    restInPipe = got == capacity && reply[got - 1] != '\n';
    if (got >= 2 && reply[got - 2] == '\r') {
      reply[got - 2] = '\0';
      got = static_cast<int16_t>(got - 2);
    }
    *length = got;
  }
  if (bracket) {
    // A line longer than the caller's buffer leaves its rest in the pipe, where the reader
    // would store it as packets once the stream runs again.
    if (restInPipe) lrdLibFlush(deviceNumber);
    lrdLibSendCommand(deviceNumber, "dst");
  }
  return result;
}

extern "C" LRD_API int16_t LRD_CALL lrdLibSync(int32_t deviceNumber) {
  lrdLibSendCommand(deviceNumber, "dsp");
  lrdLibFlush(deviceNumber);
  lrdLibSendCommand(deviceNumber, "dst");
  return LRD_TRUE;
}
