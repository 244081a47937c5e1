// Texts to and from the meter: argument texts, and replies read into a member's type.
#pragma once

#include <string>

#include "types.h"

namespace lrd::server {

// The shortest decimal text of at most 15 significant digits that reads back as the
// value: "." as decimal point, no trailing zeros, no blanks (0.5, 999.99, 2).
std::string R8Text(double value);

// Replies converted as automation clients convert text: numbers with optional sign,
// fraction and exponent, blanks around them allowed; integers rounded to the nearest
// (a half to the even neighbour). A text that is no number is a TypeMismatch; a number
// outside the target type is an Overflow.
double ToR8(const WString& text);
int16_t ToI2(const WString& text);
int32_t ToI4(const WString& text);
// Numbers give False for zero and True otherwise; the words True and False are taken too.
Bool ToBool(const WString& text);

}  // namespace lrd::server
