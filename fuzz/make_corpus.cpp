// Writes the seed corpora (fuzz/corpus/<target>/) from the cases of the library's tests,
// the bench meter's packet encoder and its settings dump. The files are committed; run
// this again only to change the seeds:
//   build/fuzz/fuzz/make_fuzz_corpus fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lrdsim/bench.h"
#include "sim/src/processor.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Packet(float value, uint16_t word, bool passOn = true) {
  auto p = lrdsim::EncodeMeterPacket(lrdsim::FloatBits(value), word, passOn);
  return Bytes(p.begin(), p.end());
}

// Takes raw bits because the marker patterns are NaNs, and a trip through float may quiet a
// signalling one, turning 0xFF800001 into 0xFFC00001.
Bytes Marker(uint32_t bits, uint16_t word = 0) {
  auto p = lrdsim::EncodeMeterPacket(bits, word, true);
  return Bytes(p.begin(), p.end());
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Value and word both carry the packet's number, so a lost or swapped packet shows; Packets(9, 8)
// goes on where Packets(1, 8) stopped.
Bytes Packets(int first, int count, bool passOn = true) {
  Bytes out;
  for (int i = first; i < first + count; ++i) {
    Bytes p = Packet(static_cast<float>(i), static_cast<uint16_t>(i), passOn);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The get_string input: capacity, ring fill and read position, then the reads.
Bytes Reads(int capacity, int ringCount, int readIndex, const std::vector<Bytes>& reads) {
  // The fuzzer adds 1 after its modulo 511, so capacity must be 1..511: 256 is stored as FF 00 and
  // 511 as FE 01. A ring count of 128 survives its modulo 129.
  Bytes out = {static_cast<uint8_t>((capacity - 1) & 0xFF), static_cast<uint8_t>((capacity - 1) >> 8),
               static_cast<uint8_t>(ringCount), static_cast<uint8_t>(readIndex)};
  for (const Bytes& r : reads) {
    // A read must stay under 512 bytes: the fuzzer takes the length modulo 512, so 512 would
    // become an empty read and its bytes would be parsed as further reads. An empty entry is a
    // read that brings nothing.
    out.push_back(static_cast<uint8_t>(r.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(r.size() >> 8));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

const std::string kFullDump =
    "1,TOP,0,MEAN,A,10,100,633,190,950,0,1.5,-1,3,10,0,1,5,W,1,2.0,0.0002,30,0,0,0,0,2,1,1,0,0,+++\r\n";

// Fields count from 0 and must be 0..31, where a comma follows the token. Field 1 starts at offset
// 2 and ends at the comma at 5, so "TOP" is replaced.
std::string WithToken(int field, const std::string& token) {
  std::string dump = kFullDump;
  size_t start = 0;
  for (int i = 0; i < field; ++i) start = dump.find(',', start) + 1;
  return dump.replace(start, dump.find(',', start) - start, token);
}

std::string BenchDump() {
  lrdsim::detail::Processor meter;
  return meter.Dump() + "\r\n";
}

int written = 0;

void Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  // Binary mode keeps LF bytes as they are on Windows. An existing seed is overwritten, but one
  // whose name is no longer written here stays in the folder.
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
  ++written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  const fs::path decode = root / "decode_packet_fuzzer";
  // Bytes 1 to 4 are 10.0f (0x41200000) in little-endian order. The last byte is the low seven
  // bits of the sum of the other seven: 0xE6 gives 0x66.
  Write(decode, "ten", {0x80, 0x00, 0x00, 0x20, 0x41, 0x05, 0x00, 0x66});
  Write(decode, "minus_ten", {0x84, 0x00, 0x00, 0x20, 0x41, 0x05, 0x00, 0x6A});
  Write(decode, "bad_checksum", {0x80, 0x00, 0x00, 0x20, 0x41, 0x05, 0x00, 0x67});
  // Only bit 7 of the first byte differs from "ten"; the seven-bit sum still matches, so the
  // checksum cannot be what tells them apart.
  Write(decode, "sync_clear", {0x00, 0x00, 0x00, 0x20, 0x41, 0x05, 0x00, 0x66});
  Write(decode, "pass_on_word_high_bit", {0xC1, 0x00, 0x00, 0x20, 0x41, 0x05, 0x00, 0x27});
  Write(decode, "attention", Marker(0xFF800001u));
  Write(decode, "over_range", Marker(0x7F800001u, 7));
  Write(decode, "dropped_pattern_sent", Marker(0x7FC00000u));
  Write(decode, "zero", Packet(0.0f, 0, false));
  Write(decode, "filler", Bytes(8, 0));
  Write(decode, "reading", Packet(1.25f, 1000));

  const fs::path reply = root / "get_string_fuzzer";
  Write(reply, "marked_packets_then_ok", Reads(256, 0, 0, {Join({Packet(1, 1), Packet(2, 2), Of("OK\r\n")})}));
  Write(reply, "unmarked_packet_skipped", Reads(256, 0, 0, {Join({Packet(3, 3), Packet(4, 4, false), Of("OK\r\n")})}));
  Write(reply, "filler_then_line", Reads(256, 0, 0, {Join({Packet(1, 1), Bytes(16, 0), Of("LINE\r\n")})}));
  Write(reply, "bare_read_with_nuls", Reads(256, 0, 0, {Join({Of("AB"), Bytes(2, 0), Of("CD")})}));
  // Three zero bytes are less than a group, so they count as text, not filler: the call succeeds
  // with length 0.
  Write(reply, "partial_zero_group", Reads(256, 0, 0, {Join({Packet(1, 1), Bytes(3, 0)})}));
  // The four-byte packet tail is skipped without reaching the ring, and the reply comes from the
  // second read.
  Write(reply, "partial_packet_then_reply", Reads(256, 0, 0, {Join({Packet(1, 1), Bytes{0x80, 1, 2, 3}}), Of("OK\r\n")}));
  Write(reply, "line_feed_only", Reads(256, 0, 0, {Of("A\n")}));
  Write(reply, "silent", Reads(256, 0, 0, {}));
  Write(reply, "late_reply", Reads(256, 0, 0, {{}, {}, {}, {}, {}, Of("LRD2 1.00\r\n")}));
  Write(reply, "reply_behind_stream",
        Reads(256, 0, 0, {Packets(1, 8), Packets(9, 8), Join({Packets(17, 3), Of("LRD2 1.00\r\n")})}));
  // One chunk more than the 100 packet-only reads allowed. Each is 64 bytes, exactly the capacity
  // below, so one read takes one chunk and the last stays unread.
  std::vector<Bytes> stream(101, Packets(1, 8));
  Write(reply, "stream_never_answers", Reads(64, 0, 0, stream));
  // Room for two: packets 1 and 2 are stored, 3 and 4 are dropped, and the reply is still found.
  Write(reply, "ring_nearly_full", Reads(256, 126, 100, {Join({Packets(1, 4), Of("OK\r\n")})}));
  Write(reply, "ring_full", Reads(256, 128, 5, {Join({Packets(1, 2), Of("OK\r\n")})}));
  Write(reply, "capacity_one", Reads(1, 0, 0, {Of("1\r\n")}));
  Write(reply, "full_capacity", Reads(511, 0, 0, {Bytes(511, 'Q')}));
  // The packet uses 8 of the 10 bytes, so the reply is just "01".
  Write(reply, "reply_cut_by_capacity", Reads(10, 0, 0, {Join({Packet(1, 1), Of("0123456789ABC\r\n")})}));
  Write(reply, "settings_dump", Reads(256, 0, 0, {Of(BenchDump())}));

  const fs::path dump = root / "settings_dump_fuzzer";
  Write(dump, "full", Of(kFullDump));
  std::string lineFeeds = kFullDump;
  // The three positions are found before any comma is changed. LF separates like a comma, so the
  // values stay those of "full".
  for (size_t at : {lineFeeds.find(','), lineFeeds.find(",633"), lineFeeds.rfind(",0,+++")}) lineFeeds[at] = '\n';
  Write(dump, "line_feeds", Of(lineFeeds));
  Write(dump, "bench_meter", Of(BenchDump()));
  Write(dump, "end_only", Of("+++\r\n"));
  std::string noEnd = kFullDump;
  // Keeps all 32 fields but drops the end mark, so the parse must fail.
  Write(dump, "no_end", Of(noEnd.replace(noEnd.find("0,0,+++"), 7, "0,1")));
  std::string extra = kFullDump;
  // With 33 values the "+++" becomes the 34th token, one too late to end the dump.
  Write(dump, "extra_token", Of(extra.replace(extra.find("+++"), 3, "9,+++")));
  Write(dump, "two_fields", Of("1,TOP"));
  Write(dump, "empty", {});
  // Text between a CR and the next separator is ignored, so the tokens are 5, 7 and "+++".
  Write(dump, "carriage_returns", Of("5\r\n7\rjunk,+++"));
  Write(dump, "carriage_return_last", Of("1,TOP,5\r"));
  Write(dump, "words_and_codes", Of(WithToken(1, "tOp")));
  Write(dump, "unknown_word", Of(WithToken(4, "X")));
  // Only the low 16 bits are kept: 70000 - 65536 = 4464.
  Write(dump, "big_fault_code", Of(WithToken(2, "70000")));
  Write(dump, "signed_fault", Of(WithToken(2, "  -7x")));
  Write(dump, "exponent", Of(WithToken(20, " 1.25e-3")));
  Write(dump, "no_number", Of(WithToken(20, "volts")));
  Write(dump, "probe_22", Of(WithToken(0, "22")));
  // Saturates at 2147483647 instead of wrapping.
  Write(dump, "huge_number", Of(WithToken(7, "99999999999")));

  std::printf("%d seed files under %s\n", written, root.c_str());
  return 0;
}
