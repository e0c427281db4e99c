// Strict number parsers for texts read from the kernel, files and the command line.
//
// Every parser takes the whole text: leading or trailing characters that are not
// part of the number make it fail. Failures read `parsing "<text>": invalid syntax`
// or `parsing "<text>": value out of range`. Pure functions, thread-safe.
#ifndef CORVANE_UTIL_NUMBERS_H_
#define CORVANE_UTIL_NUMBERS_H_

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

// A signed 64-bit integer: an optional sign, then digits in the base that the
// prefix selects: "0x"/"0X" hexadecimal, "0b"/"0B" binary, "0o"/"0O" or a bare
// leading "0" octal, otherwise decimal.
Result<int64_t> ParseInt64(std::string_view s);

// An unsigned 64-bit integer in the given base (2 to 16): digits only, no sign,
// no prefix.
Result<uint64_t> ParseUint64(std::string_view s, int base);

// A double: an optional sign, then a decimal number with optional fraction and
// exponent, a hexadecimal number with a binary exponent ("0x1.8p3"), or one of
// "inf", "infinity", "nan" in any letter case. A value too large for a double
// fails with "value out of range"; one too small becomes 0 or a subnormal.
Result<double> ParseDouble(std::string_view s);

// Converts a double to int64_t, cutting toward zero; fails for NaN and for
// values outside the range of int64_t instead of invoking undefined behaviour.
Result<int64_t> DoubleToInt64(double v);

}  // namespace corvane::util

#endif  // CORVANE_UTIL_NUMBERS_H_
