// The settings dump parser, apart from the exchange, so that it can be tested (and
// fuzzed) on any text.
#pragma once

#include "../lrdlib.h"

namespace lrd::lib {

// Parses the dump in place (the text is cut into tokens). Returns LRD_TRUE when "+++"
// was reached; the record holds every field converted before the end either way.
int16_t ParseSettingsDump(char* text, InstrumentState* record);
int16_t ParseSettingsDump(char* text, InstrumentState2* record);

}  // namespace lrd::lib
