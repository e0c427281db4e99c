#include "prom/number_format.h"

#include <bit>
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

// "00" to "99", for writing two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000};

// The number of decimal digits of u, which is below 10^16: from its bit
// width (log10(2) is about 1233 / 4096), less one where u is below the power
// of ten that the width suggests.
size_t DigitCount(uint64_t u) {
  const uint64_t odd = u | 1;  // as many digits, and 0 has one
  const size_t guess = (static_cast<size_t>(std::bit_width(odd)) * 1233) >> 12;
  return guess + 1 - (odd < kPowersOf10[guess] ? 1 : 0);
}

// The eight decimal digits of x (below 10^8) as text, the first in the lowest
// byte, worked out in the lanes of one word: 10486 / 2^20 divides a lane below
// 10^4 by 100 exactly, 103 / 2^10 one below 100 by 10.
uint64_t EightDigits(uint32_t x) {
  uint64_t v = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);  // 2 lanes of 4
  const uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007Full;
  v = hundreds | ((v - hundreds * 100) << 16);  // 4 lanes of 2
  const uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;
  v = tens | ((v - tens * 10) << 8);  // 8 lanes of 1
  return v + 0x3030303030303030ull;
}

// Writes the n digits of u (n = DigitCount(u), at most 16) at p, and garbage
// after them up to p + 16. The sixteen digits, leading zeros included, are
// two words of text; the leading zeros are shifted out of them before they
// are stored.
void PutDigits(char* p, uint64_t u, size_t n) {
  const uint64_t high = EightDigits(static_cast<uint32_t>(u / 100000000));
  const uint64_t low = EightDigits(static_cast<uint32_t>(u % 100000000));
  const size_t zeros = 16 - n;
  uint64_t words[2];
  if (zeros >= 8) {
    words[0] = low >> (8 * (zeros - 8));
    words[1] = 0;
  } else if (zeros == 0) {
    words[0] = high;
    words[1] = low;
  } else {
    words[0] = (high >> (8 * zeros)) | (low << (8 * (8 - zeros)));
    words[1] = low >> (8 * zeros);
  }
  std::memcpy(p, words, sizeof words);
}

// Lays out the digits of an integer below 2^53 in magnitude as "%g" would:
// plain below 1e6, else d.ddde+XX with trailing zeros of the mantissa dropped.
size_t FormatIntegerLayout(char* buf, int64_t v) {
  char* p = buf;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  const size_t n = DigitCount(u);
  if (n <= 6) {
    PutDigits(p, u, n);
    return static_cast<size_t>(p - buf) + n;
  }
  size_t significant = n;
  while (u % 10 == 0) {
    u /= 10;
    --significant;
  }
  // The digits one place to the right, then the first moved before the point.
  PutDigits(p + 1, u, significant);
  p[0] = p[1];
  if (significant > 1) {
    p[1] = '.';
    p += significant + 1;
  } else {
    p += 1;
  }
  // The exponent is 6 to 15 here: always two digits, as in 1e+06.
  const size_t exponent = n - 1;
  *p++ = 'e';
  *p++ = '+';
  *p++ = kDigitPairs[2 * exponent];
  *p++ = kDigitPairs[2 * exponent + 1];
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
