#include "conversions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace lrd::server {

namespace {

std::string Trimmed(const WString& text) {
  std::string s = Narrow(text);
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

template <typename Int>
Int Rounded(const WString& text) {
  double v = std::nearbyint(ToR8(text));  // the default rounding mode: half to even
  if (!(v >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        v <= static_cast<double>(std::numeric_limits<Int>::max()))) {
    throw Overflow();
  }
  return static_cast<Int>(v);
}

bool SameWord(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::string R8Text(double value) {
  char text[400];
  if (value == 0 || !std::isfinite(value)) return value == 0 ? "0" : "";
  int digits = 15;
  for (int p = 1; p < 15; ++p) {
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, p - 1);
    double back = 0;
    std::from_chars(text, r.ptr, back);
    if (back == value) {
      digits = p;
      break;
    }
  }
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  std::to_chars_result r;
  if (exponent >= -5 && exponent < 15) {
    r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::max(0, digits - 1 - exponent));
  } else {
    r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits - 1);
  }
  std::string s(text, r.ptr);
  // Fifteen digits of a value that needs more can end in zeros: they are not written.
  if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

double ToR8(const WString& text) {
  std::string s = Trimmed(text);
  const char* p = s.data();
  const char* end = p + s.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || *p == '+' || *p == '-') throw TypeMismatch();
  double v = 0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) throw Overflow();
  if (r.ec != std::errc() || r.ptr != end || std::isnan(v) || std::isinf(v)) throw TypeMismatch();
  return negative ? -v : v;
}

int16_t ToI2(const WString& text) { return Rounded<int16_t>(text); }
int32_t ToI4(const WString& text) { return Rounded<int32_t>(text); }

Bool ToBool(const WString& text) {
  std::string s = Trimmed(text);
  if (SameWord(s, "True")) return kTrue;
  if (SameWord(s, "False")) return kFalse;
  return ToR8(text) == 0.0 ? kFalse : kTrue;
}

}  // namespace lrd::server
