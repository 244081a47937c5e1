// Decoding a MeterPacket, and the three marker tests on what comes out. The first eight
// input bytes are taken as a packet off the pipe and held against the packet rules; the
// same bytes are also taken as a value, a word and a pass-on bit, encoded as the bench
// meter encodes them, and must decode back to that value and word.
#include <cstring>

#include "check.h"
#include "library/lrdlib.h"
#include "library/src/stream.h"
#include "lrdsim/bench.h"

namespace {

using lrd::lib::MeterPacket;

uint32_t Bits(const DataPacket& p) {
  uint32_t bits;
  std::memcpy(&bits, &p.Value, sizeof bits);
  return bits;
}

DataPacket Decode(const uint8_t* bytes) {
  MeterPacket packet;
  std::memcpy(packet.bytes, bytes, sizeof packet.bytes);
  DataPacket out;
  std::memset(&out, 0xA5, sizeof out);  // every byte must be written
  lrd::lib::DecodePacket(packet, &out);
  return out;
}

// Each test answers for its own pattern, bit for bit, and for nothing else.
void CheckMarkers(const DataPacket& p) {
  const uint32_t bits = Bits(p);
  const int16_t attention = lrdLibDataPacketIsAttention(&p);
  const int16_t overrange = lrdLibDataPacketIsOverrange(&p);
  const int16_t dropped = lrdLibDataWasDropped(&p);
  LRD_FUZZ_CHECK(attention == (bits == LRD_VALUE_ATTENTION ? LRD_TRUE : LRD_FALSE), "attention %d for %08x",
                 attention, bits);
  LRD_FUZZ_CHECK(overrange == (bits == LRD_VALUE_OVERRANGE ? LRD_TRUE : LRD_FALSE), "over-range %d for %08x",
                 overrange, bits);
  LRD_FUZZ_CHECK(dropped == (bits == LRD_VALUE_DROPPED ? LRD_TRUE : LRD_FALSE), "dropped %d for %08x", dropped, bits);
  DataPacket copy;
  lrdLibCopyBufferToDataPacket(&copy, reinterpret_cast<const uint8_t*>(&p));
  LRD_FUZZ_CHECK(std::memcmp(&copy, &p, sizeof p) == 0, "the copy differs");
}

// The packet rules: sync bit 7 set and the checksum (bytes 0..6 modulo 128) right, or
// the packet is dropped with word 0; else data byte j is byte j+1 with bit 7 added from
// bit 5-j of the sync byte, the value is data bytes 0..3 and the word 4..5, little-endian.
void CheckPacket(const uint8_t* p) {
  const DataPacket out = Decode(p);
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += p[i];
  const bool valid = (p[0] & 0x80) != 0 && p[7] == sum % 128;
  uint32_t bits = LRD_VALUE_DROPPED, word = 0;
  if (valid) {
    uint8_t d[6];
    for (int j = 0; j < 6; ++j) d[j] = static_cast<uint8_t>(p[1 + j] | (((p[0] >> (5 - j)) & 1) << 7));
    bits = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
    word = static_cast<uint32_t>(d[4]) | static_cast<uint32_t>(d[5]) << 8;
  }
  LRD_FUZZ_CHECK(Bits(out) == bits, "value %08x, expected %08x (%s)", Bits(out), bits, valid ? "valid" : "invalid");
  LRD_FUZZ_CHECK(out.Aux == word, "word %u, expected %u", out.Aux, word);
  LRD_FUZZ_CHECK(out.Aux <= 0xFFFF, "word %u beyond 16 bits", out.Aux);
  if (!valid) LRD_FUZZ_CHECK(lrdLibDataWasDropped(&out) == LRD_TRUE, "an invalid packet not reported dropped");
  CheckMarkers(out);
}

void CheckRoundTrip(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  const uint16_t word = static_cast<uint16_t>(p[4] | p[5] << 8);
  const bool passOn = p[6] & 1;
  const auto encoded = lrdsim::EncodeMeterPacket(bits, word, passOn);
  LRD_FUZZ_CHECK((encoded[0] & 0x80) != 0, "the encoder left the sync bit clear");
  LRD_FUZZ_CHECK(((encoded[0] & 0x40) != 0) == passOn, "the encoder lost the pass-on bit");
  const DataPacket out = Decode(encoded.data());
  LRD_FUZZ_CHECK(Bits(out) == bits, "encoded %08x, decoded %08x", bits, Bits(out));
  LRD_FUZZ_CHECK(out.Aux == word, "encoded word %u, decoded %u", word, out.Aux);
  CheckMarkers(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < lrd::lib::kPacketSize) return 0;
  CheckPacket(data);
  CheckRoundTrip(data);
  return 0;
}
