/*
 * Converts a size written by a person into a count of bytes. ParseSize splits the text where the
 * leading number characters stop, parses the first part as a double and looks up the rest, trimmed
 * and in lower case, in kUnits. The product of the two is range-checked before it becomes an
 * integer.
 */
#include "logger/byte_size.h"

#include <string>

#include "util/numbers.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::logger {
namespace {

struct Unit {
  std::string_view name;
  double bytes;
};

constexpr double kKilo = 1000.0;
constexpr double kKibi = 1024.0;

// Every multiplier is exactly representable as a double.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
};

// 2^64: the first product that no uint64_t holds.
constexpr double kTooLarge = 18446744073709551616.0;

// Neither a sign nor an exponent letter counts: "1e3" is the number 1 with the unit "e3", which
// kUnits lacks.
bool NumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

}  // namespace

util::Result<uint64_t> ParseSize(std::string_view text) {
  size_t numberEnd = 0;
  while (numberEnd < text.size() && NumberChar(text[numberEnd])) ++numberEnd;
  std::string digits;
  for (char c : text.substr(0, numberEnd)) {
    if (c != ',') digits.push_back(c);
  }
  const util::Result<double> number = util::ParseDouble(digits);
  if (!number) {
    return util::Wrap(number.error(), "invalid size {}: {}", util::Quote(text), number.error());
  }
  const std::string unit = util::AsciiLower(util::TrimUnicodeSpace(text.substr(numberEnd)));
  for (const Unit& u : kUnits) {
    // The whole name must match, so the order of the table does not matter.
    if (u.name != unit) continue;
    const double bytes = *number * u.bytes;
    // Converting a double that is out of range to an integer is undefined, so this test must come
    // before the cast. "16EiB" is 16 * 2^60 = 2^64 and is refused, while "15EiB" passes. The
    // negated less-than would refuse a NaN as well.
    if (!(bytes < kTooLarge)) return util::Error(fmt::format("too large: {}", text));
    return static_cast<uint64_t>(bytes);  // 0 <= bytes < 2^64: truncation is defined
  }
  return util::Error(fmt::format("unhandled size name: {}", unit));
}

}  // namespace corvane::logger
