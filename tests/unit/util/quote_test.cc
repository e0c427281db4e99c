/*
 * Tests Quote on single texts and on lists of texts. Printable characters, including those beyond
 * ASCII, pass through unchanged, while quotes, backslashes, control characters, unprintable
 * characters and invalid UTF-8 come out as escapes.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeThePercentQVerb) {
  // The row with a zero byte passes its length of 4, because a string built from the bare literal
  // would end at that byte.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate half
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong slash
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (format)
      {"\xef\xbf\xbe", R"("\ufffe")"},               // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format, above BMP)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"/proc/net/stat/nf_conntrack", R"("/proc/net/stat/nf_conntrack")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

// An empty element still shows as "", so it can be told from an empty list, which prints only the
// brackets.
TEST(Quote, ListPrintsBracketedSpaceSeparatedQuotedTexts) {
  const std::vector<std::string_view> parts = {"inuse", "5", "orphan", ""};
  EXPECT_EQ(Quote(parts), R"(["inuse" "5" "orphan" ""])");
  EXPECT_EQ(Quote(std::vector<std::string_view>{}), "[]");
}

}  // namespace
}  // namespace corvane::util
