// The settings dump parser on any text, into both record layouts. The records are held
// against the dump rules read by a model of our own (tokens end at a comma or LF, a CR
// ends a value, "+++" ends the dump, 32 fields, each converted by its rule), the two
// layouts against each other, and the text against what the parser may do to it: cut it
// at separators, nothing more, and nothing beyond its end.
//
// Input: the text; it ends at its first NUL byte, or with the input.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "library/lrdlib.h"
#include "library/src/state_query.h"

namespace {

enum class Kind { kProbe, kWord, kLow16, kInt32, kFlag, kReal };

struct Field {
  const char* name;
  Kind kind;
  size_t at1, at2;  // offsets in InstrumentState and InstrumentState2
  std::vector<const char*> words;
};

#define LRD_FIELD(kind, name, ...) \
  Field { #name, Kind::kind, offsetof(InstrumentState, name), offsetof(InstrumentState2, name), {__VA_ARGS__} }

const Field kFields[] = {
    LRD_FIELD(kProbe, ProbeType),
    LRD_FIELD(kWord, MeterType, "TOP", "TO", "P"),
    LRD_FIELD(kLow16, LastFault),
    LRD_FIELD(kWord, StatisticsMode, "OFF", "MAX", "MIN", "MEAN", "STDV"),
    LRD_FIELD(kWord, BatchRestartMode, "M", "A"),
    LRD_FIELD(kInt32, BatchSizeSeconds),
    LRD_FIELD(kInt32, BatchSizePulses),
    LRD_FIELD(kInt32, Wavelength),
    LRD_FIELD(kInt32, MinWavelength),
    LRD_FIELD(kInt32, MaxWavelength),
    LRD_FIELD(kFlag, AreaCorrectionEnabled),
    LRD_FIELD(kReal, AreaCorrectionDiameter),
    LRD_FIELD(kFlag, AverageModeEnabled),
    LRD_FIELD(kLow16, AverageWindowSizeSeconds),
    LRD_FIELD(kLow16, AverageWindowSizePulses),
    LRD_FIELD(kFlag, AttenuationCorrectionModeEnabled),
    LRD_FIELD(kReal, AttenuationCorrectionFactor),
    LRD_FIELD(kLow16, TriggerLevel),
    LRD_FIELD(kWord, MeasurementMode, "J", "W"),
    LRD_FIELD(kFlag, AutoRangingEnabled),
    LRD_FIELD(kReal, Range),
    LRD_FIELD(kReal, MinRange),
    LRD_FIELD(kReal, MaxRange),
    LRD_FIELD(kFlag, SpeedupDigitalDisplay),
    LRD_FIELD(kFlag, SpeedupHostData),
    LRD_FIELD(kFlag, SpeedupAnalogOutput),
    LRD_FIELD(kFlag, SpeedupMeter),
    LRD_FIELD(kWord, AnalogOutFullscaleVoltage, "1", "2", "5"),
    LRD_FIELD(kFlag, PowerState),
    LRD_FIELD(kFlag, Backlight),
    LRD_FIELD(kFlag, HertzMode),
    LRD_FIELD(kFlag, HoldMode),
};
static_assert(std::size(kFields) == 32);

// The dump's tokens as the rules cut them.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(",\n\r", start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return tokens;
    size_t next = end;
    if (text[end] == '\r') {
      next = text.find_first_of(",\n", end + 1);
      if (next == std::string::npos) return tokens;
    }
    start = next + 1;
  }
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int32_t Decimal(const std::string& t) {
  const long long v = std::strtoll(t.c_str(), nullptr, 10);  // saturates beyond its range
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// A decimal real: white space, one optional sign, then a number with a point and an
// optional exponent. False when the number lies beyond the range of a double, where the
// rules say nothing.
bool Real(const std::string& t, double& value) {
  size_t i = 0;
  while (i < t.size() && Space(t[i])) ++i;
  const bool negative = i < t.size() && t[i] == '-';
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::string rest = t.substr(i);
  double v = 0.0;
  const bool startsNumber = !rest.empty() && !Space(rest[0]) && rest[0] != '+' && rest[0] != '-';
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (startsNumber && !hex) {  // a hexadecimal number is no decimal one: its 0 is read
    errno = 0;
    v = std::strtod(rest.c_str(), nullptr);
    if (errno == ERANGE) return false;
  }
  value = negative ? -v : v;
  return true;
}

bool SameWord(const std::string& token, const char* word) {
  if (token.size() != std::strlen(word)) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

int32_t Expected(const Field& f, const std::string& token) {
  switch (f.kind) {
    case Kind::kProbe: {
      const int32_t v = Decimal(token);
      if (v >= 0 && v <= 14) return 1;
      return v == 17 ? 3 : v == 18 ? 2 : v == 22 ? 1 : 0;
    }
    case Kind::kWord:
      for (size_t i = 0; i < f.words.size(); ++i) {
        if (SameWord(token, f.words[i])) return static_cast<int32_t>(i + 1);
      }
      return 0;
    case Kind::kLow16: return static_cast<int16_t>(static_cast<uint16_t>(Decimal(token)));
    case Kind::kInt32: return Decimal(token);
    case Kind::kFlag: return Decimal(token) != 0 ? -1 : 0;
    case Kind::kReal: break;
  }
  return 0;
}

template <typename T>
T At(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

int32_t Integer(const Field& f, const void* record, size_t offset) {
  return f.kind == Kind::kInt32 ? At<int32_t>(record, offset) : At<int16_t>(record, offset);
}

bool SameReal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the text and its NUL, on the heap: a byte touched past it is
  // AddressSanitizer's.
  std::unique_ptr<char[]> text1(new char[size + 1]), text2(new char[size + 1]);
  std::memcpy(text1.get(), data, size);
  text1[size] = '\0';
  std::memcpy(text2.get(), text1.get(), size + 1);
  const std::string original(text1.get());

  InstrumentState r1;
  InstrumentState2 r2;
  std::memset(&r1, 0, sizeof r1);
  std::memset(&r2, 0, sizeof r2);
  const int16_t result1 = lrd::lib::ParseSettingsDump(text1.get(), &r1);
  const int16_t result2 = lrd::lib::ParseSettingsDump(text2.get(), &r2);

  LRD_FUZZ_CHECK(result1 == LRD_TRUE || result1 == LRD_FALSE, "result %d", result1);
  LRD_FUZZ_CHECK(result1 == result2, "the layouts disagree: %d and %d", result1, result2);
  LRD_FUZZ_CHECK(std::memcmp(text1.get(), text2.get(), size + 1) == 0, "the layouts cut the text differently");
  for (size_t i = 0; i <= size; ++i) {
    const char was = i < original.size() ? original[i] : static_cast<char>(i < size ? data[i] : 0);
    const bool separator = i < original.size() && (was == ',' || was == '\n' || was == '\r');
    LRD_FUZZ_CHECK(text1[i] == was || (separator && text1[i] == '\0'), "text byte %zu changed from %02x to %02x", i,
                   static_cast<uint8_t>(was), static_cast<uint8_t>(text1[i]));
  }
  LRD_FUZZ_CHECK(r1.Reserved10 == 0 && r1.Reserved34 == 0 && r1.Reserved58 == 0 && r1.Reserved90 == 0,
                 "a gap of the first record written");
  LRD_FUZZ_CHECK(r2.Reserved10 == 0 && r2.Reserved34 == 0 && r2.Reserved66 == 0 && r2.Reserved110 == 0,
                 "a gap of the second record written");

  // The dump rules: the first "+++" within the first 33 tokens ends the dump; the
  // tokens before it, at most 32, fill the fields in order.
  const std::vector<std::string> tokens = Tokens(original);
  int16_t expected = LRD_FALSE;
  size_t filled = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] == "+++") {
      expected = LRD_TRUE;
      break;
    }
    if (k >= std::size(kFields)) break;
    filled = k + 1;
  }
  LRD_FUZZ_CHECK(result1 == expected, "result %d, expected %d (%zu tokens)", result1, expected, tokens.size());

  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    const std::string token = i < filled ? tokens[i] : "";
    if (f.kind == Kind::kReal) {
      const double got2 = At<double>(&r2, f.at2);
      const float got1 = At<float>(&r1, f.at1);
      LRD_FUZZ_CHECK(SameReal(got1, static_cast<float>(got2)), "%s: %.9g in the first record, %.17g in the second",
                     f.name, got1, got2);
      double want = 0.0;
      if (i >= filled) {
        LRD_FUZZ_CHECK(got2 == 0.0, "%s: %.17g, not reached", f.name, got2);
      } else if (Real(token, want)) {
        LRD_FUZZ_CHECK(SameReal(got2, want), "%s: token '%s' gave %.17g, expected %.17g", f.name, token.c_str(), got2,
                       want);
      }
      continue;
    }
    const int32_t want = i < filled ? Expected(f, token) : 0;
    const int32_t got1 = Integer(f, &r1, f.at1), got2 = Integer(f, &r2, f.at2);
    LRD_FUZZ_CHECK(got1 == got2, "%s: %d in the first record, %d in the second", f.name, got1, got2);
    LRD_FUZZ_CHECK(got1 == want, "%s: token '%s' gave %d, expected %d", f.name, token.c_str(), got1, want);
  }
  return 0;
}
