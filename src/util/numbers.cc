#include "util/numbers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "util/quote.h"
#include "util/strings.h"

namespace corvane::util {
namespace {

Error SyntaxError(std::string_view s) {
  return Error(fmt::format("parsing {}: invalid syntax", Quote(s)));
}

Error RangeError(std::string_view s) {
  return Error(fmt::format("parsing {}: value out of range", Quote(s)));
}

// Letters run on to 35, so in base 16 'g' gives 16 and fails the caller's d >= base test. The 99
// for other characters fails it in the same way.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Parses digits of `digits` in `base` into *out; false on a bad digit or empty text,
// *overflow set when the value does not fit 64 bits.
bool ParseDigits(std::string_view digits, int base, uint64_t* out, bool* overflow) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d >= base) return false;
    // Tested before multiplying, since unsigned arithmetic wraps silently. In base 10 with v at
    // 1844674407370955161, a next digit 5 just fits and 6 overflows. The loop still runs on, so a
    // bad digit further along makes the text a syntax error rather than a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      *overflow = true;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Length of the run of digits of `base` at the start of s.
size_t DigitRun(std::string_view s, int base) {
  size_t n = 0;
  while (n < s.size() && DigitValue(s[n]) < base) ++n;
  return n;
}

// True when s (without sign) is a well-formed decimal or hexadecimal float literal.
bool WellFormedFloat(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  const size_t intDigits = DigitRun(s, base);
  s.remove_prefix(intDigits);
  size_t fracDigits = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    fracDigits = DigitRun(s, base);
    s.remove_prefix(fracDigits);
  }
  // Either side of the point may be empty, so "5." and ".5" pass, but "." alone does not.
  if (intDigits + fracDigits == 0) return false;
  const char expLetter = base == 16 ? 'p' : 'e';
  if (s.empty()) return base == 10;  // a hexadecimal mantissa needs its exponent
  if (s[0] != expLetter && s[0] != expLetter - 'a' + 'A') return false;
  s.remove_prefix(1);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const size_t expDigits = DigitRun(s, 10);
  return expDigits > 0 && expDigits == s.size();
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and stays decimal. "0x" enters it, is left with no
  // digits and fails in ParseDigits.
  if (rest.size() >= 2 && rest[0] == '0') {
    const char p = rest[1];
    if (p == 'x' || p == 'X') {
      base = 16, rest.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, rest.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, rest.remove_prefix(2);
    } else {
      base = 8, rest.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!ParseDigits(rest, base, &magnitude, &overflow)) return SyntaxError(s);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return RangeError(s);
  if (negative) return static_cast<int64_t>(0 - magnitude);  // wraps exactly at INT64_MIN
  return static_cast<int64_t>(magnitude);
}

Result<uint64_t> ParseUint64(std::string_view s, int base) {
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(s, base, &v, &overflow)) return SyntaxError(s);
  if (overflow) return RangeError(s);
  return v;
}

Result<double> ParseDouble(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Most kernel counters are short runs of digits: below 10^15 their value is
  // exact as a double, so strtod could only give the same.
  if (!body.empty() && body.size() <= 15 &&
      std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    for (const char c : body) n = n * 10 + static_cast<uint64_t>(c - '0');
    const auto v = static_cast<double>(n);
    return negative ? -v : v;
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualsIgnoreCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!WellFormedFloat(body)) return SyntaxError(s);
  const std::string text(s);  // strtod needs a terminated text
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return SyntaxError(s);
  if (errno == ERANGE && std::isinf(v)) return RangeError(s);
  return v;
}

Result<int64_t> DoubleToInt64(double v) {
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN needs its own test because it compares false with both bounds. The lower bound itself is
  // allowed, as -2^63 is a valid int64_t.
  if (std::isnan(v) || v >= kLimit || v < -kLimit) {
    return Error(fmt::format("value {} out of range", v));
  }
  return static_cast<int64_t>(v);
}

}  // namespace corvane::util
