/*
 * Tests the UTF-8 helpers: validation of a whole text, removal of a character cut off at the end,
 * and the classes of printable and space characters. The first two work on bytes, the last on
 * decoded code points.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::util {
namespace {

TEST(Utf8, ValidatesTheWholeText) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"eth0", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xe0\x80\x80", false},      // overlong
      {"\x80", false},
      {"ok\xe2\x82", false},  // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.in;
}

// The lead byte tells how many bytes belong to the character: e2 announces three, so e2 82 ac
// stays whole while e2 82 or e2 alone is dropped. f0 announces four, so three bytes are still too
// few.
TEST(Utf8, TrimIncompleteRuneDropsOnlyACutCharacter) {
  EXPECT_EQ(TrimIncompleteRune("abc"), "abc");
  EXPECT_EQ(TrimIncompleteRune("ab\xe2\x82\xac"), "ab\xe2\x82\xac");
  EXPECT_EQ(TrimIncompleteRune("ab\xe2\x82"), "ab");
  EXPECT_EQ(TrimIncompleteRune("ab\xe2"), "ab");
  EXPECT_EQ(TrimIncompleteRune("ab\xf0\x9f\x98"), "ab");
  EXPECT_EQ(TrimIncompleteRune(""), "");
}

TEST(Utf8, PrintableClasses) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  // U+00A0 and U+2028 are separators and not printable, unlike the plain ASCII space above.
  EXPECT_FALSE(IsPrint(0x00A0));
  EXPECT_FALSE(IsPrint(0x2028));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace('x'));
}

}  // namespace
}  // namespace corvane::util
