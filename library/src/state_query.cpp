// The instrument state query: the settings dump read and parsed into a record.
#include "state_query.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "../platform/platform.h"
#include "state.h"

namespace lrd::lib {

namespace {

// A query stops the meter's stream, drains what is left, asks for the settings dump and polls for
// the reply, which is then cut in place into tokens. Each token's position selects the record
// field it fills, so the order of the cases in Convert is the dump format itself. Both public
// record types share this path through templates and differ only in whether a silent meter is
// drained again.
constexpr int kFieldCount = 32;
constexpr int16_t kDumpCapacity = 256;
constexpr int kDumpBufferSize = 260;
constexpr int kDumpAttempts = 10;
constexpr uint32_t kDumpAttemptPauseMs = 50;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Base 10 with leading white space and a sign, up to the first non-digit; saturates at
// the 32-bit range as the platform's conversion does.
int32_t Decimal(const char* s) {
  while (IsSpace(*s)) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Clamping at 2147483648 after each digit keeps v far from 64-bit overflow however long the
    // number is. That value is one above INT32_MAX so that "-2147483648" still converts exactly;
    // without a minus it is lowered to INT32_MAX below.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// A decimal number with a point, whatever the process's locale says.
double DecimalReal(const char* s) {
  while (IsSpace(*s)) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  // One sign only: from_chars takes a minus of its own, and "+-1" or "--1" is no number.
  if (*s == '-') return 0.0;
  double v = 0.0;
  // Text after the number is ignored, and v stays 0.0 when there is no number or it is out of
  // range.
  std::from_chars(s, s + std::strlen(s), v, std::chars_format::general);
  return negative ? -v : v;
}

// Keeps the low 16 bits without saturating: 65537 becomes 1 and 40000 becomes -25536.
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Any nonzero number gives -1, while empty or non-numeric text gives 0.
int16_t Flag(const char* s) { return Decimal(s) != 0 ? -1 : 0; }

// Only the token is folded to upper case, so the words passed in must already be upper case. Both
// must end together: "TO" does not match "TOP".
bool SameWord(const char* token, const char* word) {
  for (; *token && *word; ++token, ++word) {
    char a = *token >= 'a' && *token <= 'z' ? static_cast<char>(*token - 'a' + 'A') : *token;
    if (a != *word) return false;
  }
  return *token == '\0' && *word == '\0';
}

// The code is the word's place in the list, counted from 1, with 0 for no match: "min" against
// OFF, MAX, MIN gives 3. Reordering a list therefore changes the values callers receive.
int16_t Word(const char* token, std::initializer_list<const char*> words) {
  int16_t code = 1;
  for (const char* w : words) {
    if (SameWord(token, w)) return code;
    ++code;
  }
  return 0;
}

// Text that is not a number reaches this as 0 and so yields 1, not the 0 given to unlisted codes.
int16_t ProbeType(int32_t code) {
  if (code >= 0 && code <= 14) return 1;
  if (code == 17) return 3;
  if (code == 18) return 2;
  if (code == 22) return 1;
  return 0;
}

// Real follows the type of the record's Range member, so one body serves both records whatever
// their floating-point width.
template <typename Record>
void Convert(Record& r, int field, const char* t) {
  using Real = decltype(r.Range);
  switch (field) {
    case 0: r.ProbeType = ProbeType(Decimal(t)); break;
    case 1: r.MeterType = Word(t, {"TOP", "TO", "P"}); break;
    case 2: r.LastFault = Low16(Decimal(t)); break;
    case 3: r.StatisticsMode = Word(t, {"OFF", "MAX", "MIN", "MEAN", "STDV"}); break;
    case 4: r.BatchRestartMode = Word(t, {"M", "A"}); break;
    case 5: r.BatchSizeSeconds = Decimal(t); break;
    case 6: r.BatchSizePulses = Decimal(t); break;
    case 7: r.Wavelength = Decimal(t); break;
    case 8: r.MinWavelength = Decimal(t); break;
    case 9: r.MaxWavelength = Decimal(t); break;
    case 10: r.AreaCorrectionEnabled = Flag(t); break;
    case 11: r.AreaCorrectionDiameter = static_cast<Real>(DecimalReal(t)); break;
    case 12: r.AverageModeEnabled = Flag(t); break;
    case 13: r.AverageWindowSizeSeconds = Low16(Decimal(t)); break;
    case 14: r.AverageWindowSizePulses = Low16(Decimal(t)); break;
    case 15: r.AttenuationCorrectionModeEnabled = Flag(t); break;
    case 16: r.AttenuationCorrectionFactor = static_cast<Real>(DecimalReal(t)); break;
    case 17: r.TriggerLevel = Low16(Decimal(t)); break;
    case 18: r.MeasurementMode = Word(t, {"J", "W"}); break;
    case 19: r.AutoRangingEnabled = Flag(t); break;
    case 20: r.Range = static_cast<Real>(DecimalReal(t)); break;
    case 21: r.MinRange = static_cast<Real>(DecimalReal(t)); break;
    case 22: r.MaxRange = static_cast<Real>(DecimalReal(t)); break;
    case 23: r.SpeedupDigitalDisplay = Flag(t); break;
    case 24: r.SpeedupHostData = Flag(t); break;
    case 25: r.SpeedupAnalogOutput = Flag(t); break;
    case 26: r.SpeedupMeter = Flag(t); break;
    // Compared as text, and the result is the list position, not the voltage: "5" gives 3, and
    // "5.0" gives 0.
    case 27: r.AnalogOutFullscaleVoltage = Word(t, {"1", "2", "5"}); break;
    case 28: r.PowerState = Flag(t); break;
    case 29: r.Backlight = Flag(t); break;
    case 30: r.HertzMode = Flag(t); break;
    case 31: r.HoldMode = Flag(t); break;
    default: break;
  }
}

// Cuts the next token off `cursor`. A token ends at a comma or LF; a CR ends its value,
// and what follows the CR up to the next comma or LF belongs to no token. `more` says
// whether another token follows.
char* NextToken(char*& cursor, bool& more) {
  char* token = cursor;
  char* p = cursor;
  while (*p && *p != ',' && *p != '\n' && *p != '\r') ++p;
  // For "12\r\n34" the CR ends the token at "12" and the scan moves on to the LF, so the pair
  // counts as one separator and the next token is "34".
  if (*p == '\r') {
    *p++ = '\0';
    while (*p && *p != ',' && *p != '\n') ++p;
  }
  more = *p != '\0';
  // The cursor steps over a separator but never over the final terminator, so it cannot leave the
  // text.
  if (more) *p++ = '\0';
  cursor = p;
  return token;
}

template <typename Record>
int16_t Parse(char* text, Record* record) {
  char* cursor = text;
  for (int field = 0;; ++field) {
    bool more = false;
    char* token = NextToken(cursor, more);
    // Tested before the field limit, because after a full set of 32 fields the end mark arrives as
    // field 32. An earlier mark also succeeds and leaves the remaining fields as they were.
    if (std::strcmp(token, "+++") == 0) return LRD_TRUE;
    if (field >= kFieldCount) return LRD_FALSE;
    Convert(*record, field, token);
    // Text that runs out before the mark is a failure, though its last token has been converted.
    if (!more) return LRD_FALSE;
  }
}

template <typename Record>
int16_t Query(int32_t deviceNumber, Record* record, bool flushAfterSilence) {
  if (record == nullptr) return LRD_FALSE;
  // Cleared first, so an unanswered query leaves zeros and a partial dump leaves zeros in the
  // fields it did not reach.
  std::memset(record, 0, sizeof *record);
  lrdLibSendCommand(deviceNumber, "dsp");
  // The drain comes between the two commands so that leftover input is not taken for the dump.
  lrdLibFlush(deviceNumber);
  lrdLibSendCommand(deviceNumber, "dmp");
  char reply[kDumpBufferSize] = {};
  bool answered = false;
  // The pauses alone add up to 500 ms when no reply comes.
  for (int attempt = 0; attempt < kDumpAttempts && !answered; ++attempt) {
    platform::Sleep(kDumpAttemptPauseMs);
    // Set again for each attempt, since the call receives it by pointer and its value is read back
    // as the reply length.
    int16_t length = kDumpCapacity;
    answered = lrdLibGetString(deviceNumber, reply, &length) == LRD_TRUE && length > 0;
  }
  int16_t result = LRD_FALSE;
  if (answered) {
    result = Parse(reply, record);
  } else if (flushAfterSilence) {
    lrdLibFlush(deviceNumber);
  }
  // Sent whether or not the dump arrived or parsed; only the null-record return skips it.
  lrdLibSendCommand(deviceNumber, "dst");
  return result;
}

}  // namespace

int16_t ParseSettingsDump(char* text, InstrumentState* record) { return Parse(text, record); }
int16_t ParseSettingsDump(char* text, InstrumentState2* record) { return Parse(text, record); }

}  // namespace lrd::lib

extern "C" LRD_API int16_t LRD_CALL lrdLibGetInstrumentState(int32_t deviceNumber, InstrumentState* state) {
  return lrd::lib::Query(deviceNumber, state, false);
}

// Unlike lrdLibGetInstrumentState, this drains the pipe after ten unanswered attempts, before
// "dst" goes out.
extern "C" LRD_API int16_t LRD_CALL lrdLibGetInstrumentState2(int32_t deviceNumber, InstrumentState2* state) {
  return lrd::lib::Query(deviceNumber, state, true);
}
