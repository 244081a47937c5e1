// Opening and closing a meter's slot.
#pragma once

#include <string>

#include "state.h"

namespace lrd::lib {

// The serial number as the slot keeps it: "No SerNum" for 10 characters or more; else
// the text in 8-bit characters (empty when one does not convert), cut at its first
// control or non-ASCII character.
void CaptureSerialNumber(const std::u16string& descriptor, char (&field)[kSerialField]);

}  // namespace lrd::lib
