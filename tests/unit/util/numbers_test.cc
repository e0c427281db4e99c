/*
 * Pins down the text-to-number parsers and the cut from double to int64_t at the edges of their
 * grammars and ranges. A parser yields a value or an error, and the error texts checked here quote
 * the input and tell bad syntax from a value out of range. The integer parsers differ on purpose
 * in these cases: one takes signs and base prefixes, the other only digits of the base it is
 * given.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::util {
namespace {

TEST(ParseInt64, BasePrefixesSignsAndRange) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    std::string error;
  };
  // The prefix picks the base: 0x1003 is 4096 + 3 = 4099, and a bare leading 0 means octal, so 010
  // is 8 and 08 fails on its digit 8. INT64_MIN has a magnitude one above INT64_MAX, so it must
  // parse although the same digits without the sign do not.
  const std::vector<Case> cases = {
      {"0", true, 0, ""},
      {"1500", true, 1500, ""},
      {"-1", true, -1, ""},
      {"+7", true, 7, ""},
      {"0x1003", true, 4099, ""},
      {"0X1F", true, 31, ""},
      {"010", true, 8, ""},
      {"0o17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, R"(parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999999", false, 0,
       R"(parsing "99999999999999999999999": value out of range)"},
      {"", false, 0, R"(parsing "": invalid syntax)"},
      {"-", false, 0, R"(parsing "-": invalid syntax)"},
      {"0x", false, 0, R"(parsing "0x": invalid syntax)"},
      {"08", false, 0, R"(parsing "08": invalid syntax)"},
      {"12 ", false, 0, R"(parsing "12 ": invalid syntax)"},
      {"up", false, 0, R"(parsing "up": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const auto r = ParseInt64(c.in);
    // Stops the test on a mismatch, since reading the value or the error below is valid only in
    // the matching state.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(ParseUint64, DigitsOnlyInTheGivenBase) {
  EXPECT_EQ(*ParseUint64("262", 10), 262u);
  EXPECT_EQ(*ParseUint64("18446744073709551615", 10), UINT64_MAX);
  // One above UINT64_MAX is refused, not wrapped to 0.
  EXPECT_FALSE(ParseUint64("18446744073709551616", 10));
  EXPECT_EQ(*ParseUint64("0000001a", 16), 26u);
  EXPECT_EQ(*ParseUint64("ffffffffffffffff", 16), UINT64_MAX);
  EXPECT_FALSE(ParseUint64("-1", 10));
  EXPECT_FALSE(ParseUint64("+1", 10));
  EXPECT_FALSE(ParseUint64("0x1a", 16));
  EXPECT_FALSE(ParseUint64("", 10));
}

TEST(ParseDouble, AcceptsTheFloatGrammarAndNothingElse) {
  struct Case {
    std::string in;
    bool ok;
    double want;
  };
  // Overflow and underflow differ: 1e400 is an error, while 1e-400 becomes 0. A leading 0 does not
  // mean octal here, and 0x1.8p1 is 1.5 times 2, so 3.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-1", true, -1},
      {"+2.5", true, 2.5},
      {"1e3", true, 1000},
      {"1E-2", true, 0.01},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"0x1.8p1", true, 3},
      {"0X10P0", true, 16},
      {"007", true, 7},
      {"+5", true, 5},
      {"999999999999999", true, 999999999999999.0},    // the longest run read as an integer
      {"9007199254740993", true, 9007199254740992.0},  // 2^53 + 1: rounded to even by strtod
      {"18446744073709551615", true, 18446744073709551615.0},
      {"1e-400", true, 0},
      {"Inf", true, std::numeric_limits<double>::infinity()},
      {"-infinity", true, -std::numeric_limits<double>::infinity()},
      {"1e400", false, 0},
      {"0x10", false, 0},  // a hexadecimal mantissa needs its exponent
      {"", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12abc", false, 0},
      {"nan(1)", false, 0},
  };
  for (const auto& c : cases) {
    const auto r = ParseDouble(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Plain comparison would not do here: -0 equals 0, and NaN equals nothing, itself included.
  EXPECT_TRUE(std::signbit(*ParseDouble("-0")));
  EXPECT_TRUE(std::isnan(*ParseDouble("NaN")));
  EXPECT_EQ(ParseDouble("1e400").error().Text(), R"(parsing "1e400": value out of range)");
}

TEST(DoubleToInt64, CutsTowardZeroAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(*DoubleToInt64(2.9), 2);
  EXPECT_EQ(*DoubleToInt64(-2.9), -2);
  EXPECT_EQ(*DoubleToInt64(-9223372036854775808.0), INT64_MIN);
  // This is 2^63, one past INT64_MAX. INT64_MAX itself rounds to 2^63 as a double, so a range
  // check of the form d <= INT64_MAX would let it in.
  EXPECT_FALSE(DoubleToInt64(9223372036854775808.0));
  EXPECT_FALSE(DoubleToInt64(std::nan("")));
  EXPECT_FALSE(DoubleToInt64(-1e300));
}

}  // namespace
}  // namespace corvane::util
