// Intel HEX to driver image table: the records of a HEX file as ImageRecords of at most 16
// data bytes, in file order, and the C source of the table.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "../../firmware/image_record.h"

namespace hex2table {

// Reads data records up to the end-of-file record. Throws std::runtime_error naming the line
// on anything malformed: bad characters, wrong length or checksum, missing end record, or an
// address beyond the 8051's 64 KiB.
std::vector<ImageRecord> ParseIntelHex(std::istream &in);

// C source defining `const ImageRecord <symbol>[]`, ended by the end record.
std::string EmitTable(const std::vector<ImageRecord> &records, const std::string &symbol,
                      const std::string &source_name);

struct ImageSummary {
  size_t records = 0;       // data records
  size_t full_records = 0;  // of them, those of 16 bytes
  size_t bytes = 0;
  unsigned low = 0xFFFF;    // lowest address written
  unsigned end = 0;         // one past the highest address written
};
ImageSummary Summarize(const std::vector<ImageRecord> &records);

// Throws std::runtime_error when a record reaches beyond `limit` (one past the last
// address an image may use).
void CheckLimit(const std::vector<ImageRecord> &records, unsigned limit, const std::string &name);

// One line: bytes, records, address range and the room left below `limit`.
std::string SizeReport(const std::string &name, const std::vector<ImageRecord> &records,
                       unsigned limit);

// The driver's two tables as one FirmwareImages definition, and the header with their
// record counts.
std::string EmitImages(const std::vector<ImageRecord> &main_image,
                       const std::vector<ImageRecord> &loader_image);
std::string EmitCounts(const std::vector<ImageRecord> &main_image,
                       const std::vector<ImageRecord> &loader_image);

}  // namespace hex2table
