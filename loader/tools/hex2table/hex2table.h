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

}  // namespace hex2table
