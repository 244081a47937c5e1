// The data packet stream: what the command channel and the connection share with it.
#pragma once

#include "../lrdlib.h"
#include "state.h"

namespace lrd::lib {

constexpr uint32_t kQueueLockWaitMs = 5000;
constexpr uint32_t kReaderReadWaitMs = 1200;
constexpr int32_t kReaderReadLength = 64;
constexpr int32_t kStagingSize = 512;

// One bulk-IN read of up to `requested` bytes (1..511) into `out`; returns the bytes
// received, 0 when none. The thread's last-error code tells why a read brought nothing.
int32_t ReadBulkIn(DeviceSlot& slot, uint8_t* out, int32_t requested, uint32_t timeoutMs);

// Puts one 8-byte group into the ring unless it is filler, the ring is full or the lock
// is not obtained in time. A caller that stores the groups of many reads passes
// `gaveUp`: once a wait for the lock has failed in that call, its further groups are
// dropped without waiting again, so that a lock held elsewhere costs the call one wait,
// not one per group.
void StoreOneGroup(DeviceSlot& slot, const uint8_t* group, bool* gaveUp = nullptr);

void DecodePacket(const MeterPacket& packet, DataPacket* out);

// The reader thread's body; the argument is the device number.
uint32_t ReaderThreadMain(void* deviceNumber);

}  // namespace lrd::lib
