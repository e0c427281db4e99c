#include "prom/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane::prom {
namespace {

// Integral values below 2^53 are exact, and their shortest text is their own
// digits: the common case for counters and gauges needs no float conversion.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// Lays out the digits of an integer as "%g" would: plain below 1e6, else
// d.ddde+XX with trailing zeros of the mantissa dropped.
void AppendIntegerLayout(std::string* out, int64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  const char* begin = digits;
  if (v < 0) {
    out->push_back('-');
    ++begin;
  }
  const size_t n = static_cast<size_t>(r.ptr - begin);
  if (n <= 6) {
    out->append(begin, n);
    return;
  }
  size_t significant = n;
  while (significant > 1 && begin[significant - 1] == '0') --significant;
  out->push_back(begin[0]);
  if (significant > 1) {
    out->push_back('.');
    out->append(begin + 1, significant - 1);
  }
  // At least two exponent digits, as in 1e+06.
  const size_t exponent = n - 1;
  out->append(exponent < 10 ? "e+0" : "e+");
  char e[4];
  const auto er = std::to_chars(e, e + sizeof e, exponent);
  out->append(e, er.ptr);
}

}  // namespace

void AppendShortestDouble(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (std::fabs(v) < kExactIntegerLimit && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    AppendIntegerLayout(out, static_cast<int64_t>(v));
    return;
  }
  char buf[32];
  // Shortest digits in scientific form tell the exponent, which picks the layout.
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = sci.ptr;
  while (e > buf && *(e - 1) != 'e') --e;
  int exponent = 0;
  std::from_chars(e + (*e == '+' ? 1 : 0), sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) {
    out->append(buf, sci.ptr);
    return;
  }
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, fixed.ptr);
}

void AppendSampleValue(std::string* out, double v) {
  if (v == 0) {
    out->push_back('0');
    return;
  }
  AppendShortestDouble(out, v);
}

}  // namespace corvane::prom
