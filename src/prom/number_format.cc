#include "prom/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane::prom {
namespace {

// Integral values below 2^53 are exact, and their shortest text is their own
// digits: the common case for counters and gauges needs no float conversion.
constexpr double kExactIntegerLimit = 9007199254740992.0;

size_t Copy(char* buf, std::string_view text) {
  std::memcpy(buf, text.data(), text.size());
  return text.size();
}

// Lays out the digits of an integer as "%g" would: plain below 1e6, else
// d.ddde+XX with trailing zeros of the mantissa dropped.
size_t FormatIntegerLayout(char* buf, int64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  const char* begin = digits;
  char* p = buf;
  if (v < 0) {
    *p++ = '-';
    ++begin;
  }
  const size_t n = static_cast<size_t>(r.ptr - begin);
  if (n <= 6) return static_cast<size_t>(p - buf) + Copy(p, {begin, n});
  size_t significant = n;
  while (significant > 1 && begin[significant - 1] == '0') --significant;
  *p++ = begin[0];
  if (significant > 1) {
    *p++ = '.';
    p += Copy(p, {begin + 1, significant - 1});
  }
  // At least two exponent digits, as in 1e+06.
  const size_t exponent = n - 1;
  p += Copy(p, exponent < 10 ? "e+0" : "e+");
  p = std::to_chars(p, p + 4, exponent).ptr;
  return static_cast<size_t>(p - buf);
}

size_t FormatShortestDouble(char* buf, double v) {
  if (std::isnan(v)) return Copy(buf, "NaN");
  if (std::isinf(v)) return Copy(buf, v > 0 ? "+Inf" : "-Inf");
  if (std::fabs(v) < kExactIntegerLimit && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    return FormatIntegerLayout(buf, static_cast<int64_t>(v));
  }
  char* const end = buf + kMaxNumberText;
  // Shortest digits in scientific form tell the exponent, which picks the layout.
  const auto sci = std::to_chars(buf, end, v, std::chars_format::scientific);
  const char* e = sci.ptr;
  while (e > buf && *(e - 1) != 'e') --e;
  int exponent = 0;
  std::from_chars(e + (*e == '+' ? 1 : 0), sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) return static_cast<size_t>(sci.ptr - buf);
  return static_cast<size_t>(std::to_chars(buf, end, v, std::chars_format::fixed).ptr - buf);
}

}  // namespace

size_t FormatSampleValue(char* buf, double v) {
  if (v == 0) {
    buf[0] = '0';
    return 1;
  }
  return FormatShortestDouble(buf, v);
}

void AppendShortestDouble(std::string* out, double v) {
  char buf[kMaxNumberText];
  out->append(buf, FormatShortestDouble(buf, v));
}

}  // namespace corvane::prom
