// A transport whose one meter brings, read after read, the chunks a fuzz input spells
// out: the pipe the reply walk reads, with nothing of the bench's timing or protocol, so
// that every byte sequence can reach the library.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "library/transport/transport.h"

namespace lrd::fuzz {

class ChunkPipe {
 public:
  // What the meter has ready, one entry per read; an empty entry is a read that brings
  // nothing in its wait limit.
  void Load(std::vector<std::vector<uint8_t>> chunks);
  void Clear() { Load({}); }

  // The bulk-IN transfer. A chunk longer than the read asks for is cut, and the rest
  // waits for the next read, as a bulk pipe keeps it.
  bool Read(uint8_t* buffer, int32_t& length, uint32_t timeoutMs);

  int reads() const { return reads_; }
  // The largest length any read asked for since the last Load.
  int32_t largestRequest() const { return largestRequest_; }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  int reads_ = 0;
  int32_t largestRequest_ = 0;
};

// The pipe behind the fuzz meter; one per process, as there is one meter.
ChunkPipe& Pipe();

// Puts the factory of the fuzz meter in place: device 0 is a meter whose bulk-OUT takes
// everything and whose bulk-IN is Pipe().
void InstallChunkTransport();

}  // namespace lrd::fuzz
