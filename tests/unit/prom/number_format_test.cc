/*
 * Pins the text written for doubles: the shortest digits that read back as the same value, in a
 * plain or an exponent layout. FormatSampleValue fills a caller's buffer and returns the length,
 * while AppendShortestDouble appends to a string. They differ on negative zero: "0" from the
 * first, "-0" from the second.
 */
#include "prom/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::prom {
namespace {

TEST(SampleValue, ShortestTextInThePlainOrScientificLayout) {
  struct Case {
    double in;
    std::string want;
  };
  // The layout changes at both ends: 999999 is plain but 1e6 gives 1e+06, and 0.0001 is plain but
  // 0.00001 gives 1e-05. 9007199254740993 has no double of its own, so the literal already rounds
  // to ...992.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {12, "12"},
      {99, "99"},
      {100, "100"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1000001, "1.000001e+06"},
      {-1e6, "-1e+06"},
      {123456789, "1.23456789e+08"},
      {9999999, "9.999999e+06"},
      {12345678901234, "1.2345678901234e+13"},
      {1e15, "1e+15"},
      {1000000000000001.0, "1.000000000000001e+15"},
      {-125000, "-125000"},
      {1250000000, "1.25e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {0.5, "0.5"},
      {2.5e-3, "0.0025"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.5, "123456.5"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      // The longest texts, one per layout.
      {-0.00012345678901234567, "-0.00012345678901234567"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {-9007199254740991.0, "-9.007199254740991e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Has to hold the longest text below, the 24 characters of -1.7976931348623157e+308.
    char buf[kMaxNumberText];
    EXPECT_EQ(std::string(buf, FormatSampleValue(buf, c.in)), c.want) << c.want;
  }
}

TEST(ShortestDouble, KeepsTheSignOfNegativeZero) {
  std::string out;
  AppendShortestDouble(&out, -0.0);
  EXPECT_EQ(out, "-0");
}

}  // namespace
}  // namespace corvane::prom
