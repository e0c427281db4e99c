/*
 * Checks ParseSize, which turns a text such as "10MB" into a byte count or an error. One table
 * pairs accepted texts with exact counts, the other pairs rejected texts with the full message,
 * which also shows the step that failed: the number, the unit or the final range check.
 */
#include "logger/byte_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::logger {
namespace {

TEST(ParseSize, AcceptsEveryUnitWithCommasFractionsAndBlanks) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // A plain letter or one with "b" is a power of 1000, and an "i" makes it a power of 1024: 2k is
  // 2000, 2Ki is 2048. Commas are dropped wherever they stand in the number, so "1,,0,0,0" is
  // 1000. 18EB lies above INT64_MAX but below 2^64, so the full unsigned range is needed.
  const std::vector<Case> cases = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1,000kb", 1'000'000},
      {"1.5 GB", 1'500'000'000},
      {"512", 512},
      {"10 mb", 10'000'000},
      {"0", 0},
      {"7b", 7},
      {"7 B", 7},
      {"2k", 2'000},
      {"2Ki", 2'048},
      {"2KiB", 2'048},
      {"1m", 1'000'000},
      {"1mi", 1'048'576},
      {"1g", 1'000'000'000},
      {"1gi", 1'073'741'824},
      {"1gib", 1'073'741'824},
      {"1t", 1'000'000'000'000},
      {"1TB", 1'000'000'000'000},
      {"1ti", 1'099'511'627'776},
      {"1tib", 1'099'511'627'776},
      {"1p", 1'000'000'000'000'000},
      {"1pb", 1'000'000'000'000'000},
      {"1pi", 1'125'899'906'842'624},
      {"1pib", 1'125'899'906'842'624},
      {"1e", 1'000'000'000'000'000'000},
      {"1eb", 1'000'000'000'000'000'000},
      {"1ei", 1'152'921'504'606'846'976},
      {"15EiB", 17'293'822'569'102'704'640u},
      {"18EB", 18'000'000'000'000'000'000u},
      {"1.9999b", 1},  // cut, not rounded
      {".5k", 500},
      {"5.k", 5'000},
      {"1,,0,0,0", 1'000},
      {"3\t kb \n", 3'000},
      {"3\xc2\xa0kb\xe2\x80\x83", 3'000},  // Unicode blanks around the unit
  };
  for (const Case& c : cases) {
    const auto got = ParseSize(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseSize, NamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The number is the leading run of digits, dots and commas, so "-1MB" has an empty one and "1e3"
  // leaves "e3" as its unit. Unit errors show the lower-cased unit, while "too large" repeats the
  // text as given. 16eib is 16 * 2^60 = 2^64, one more than a uint64_t holds. 400 nines already
  // fail as a number, before the range check.
  const std::vector<Case> cases = {
      {"-1MB", R"(invalid size "-1MB": parsing "": invalid syntax)"},
      {"", R"(invalid size "": parsing "": invalid syntax)"},
      {"MB", R"(invalid size "MB": parsing "": invalid syntax)"},
      {" 3kb", R"(invalid size " 3kb": parsing "": invalid syntax)"},  // the number comes first
      {",", R"(invalid size ",": parsing "": invalid syntax)"},
      {"1.2.3kb", R"(invalid size "1.2.3kb": parsing "1.2.3": invalid syntax)"},
      {".", R"(invalid size ".": parsing ".": invalid syntax)"},
      {"10XB", "unhandled size name: xb"},
      {"10 k b", "unhandled size name: k b"},
      {"10kb!", "unhandled size name: kb!"},
      {"1e3", "unhandled size name: e3"},
      {"20EiB", "too large: 20EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"16eib", "too large: 16eib"},
      {std::string(400, '9'), "invalid size \"" + std::string(400, '9') + "\": parsing \"" +
                                  std::string(400, '9') + "\": value out of range"},
  };
  for (const Case& c : cases) {
    const auto got = ParseSize(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::logger
