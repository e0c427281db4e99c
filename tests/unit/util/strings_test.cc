#include "util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::util {
namespace {

TEST(Strings, TrimsAsciiOrUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string ascii;    // TrimAsciiSpace
    std::string unicode;  // TrimUnicodeSpace
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b\t c\r\n", "a b\t c", "a b\t c"},                           // inner white space kept
      {"\tcaf\xc3\xa9 ", "caf\xc3\xa9", "caf\xc3\xa9"},                 // non-ASCII kept
      {" \xff x \xfe ", "\xff x \xfe", "\xff x \xfe"},                  // invalid bytes kept
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "x"},                  // no-break space
      {"\xe2\x80\x83x\xe3\x80\x80", "\xe2\x80\x83x\xe3\x80\x80", "x"},  // em, ideographic
      {"\xc2\x85 \xe2\x80\xa8", "\xc2\x85 \xe2\x80\xa8", ""},           // next line, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero width space is none
      {"\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},                          // lone continuation bytes
      {"\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},                          // overlong space is invalid
      {"x \xc2", "x \xc2", "x \xc2"},                                   // truncated end stays
      {"x\xc2\xa0\x80", "x\xc2\xa0\x80", "x\xc2\xa0\x80"},              // space then a stray byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << testing::PrintToString(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << testing::PrintToString(c.in);
  }
}

TEST(Strings, TrimCharsRemovesExactlyTheGivenBytes) {
  struct Case {
    std::string in;
    std::string chars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", " ", ""},           {"   ", " ", ""},
      {"  a b  ", " ", "a b"}, {"\t a \t", " ", "\t a \t"},
      {"\t a \t", " \t", "a"}, {" \xc2\xa0 ", " ", "\xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimChars(c.in, c.chars), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Strings, LetterCaseChangesAsciiLettersOnly) {
  struct Case {
    std::string in;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"GZip", "gzip"},
      {"@AZ[`az{", "@az[`az{"},  // the neighbours of the letters stay
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
}

TEST(Strings, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},       {"gzip", "GZIP", true},
      {"InF", "iNf", true}, {"gzip", "gzi", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},    {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Strings, ReplaceBytesReplacesTheListedBytesOnceEach) {
  using namespace std::string_literals;
  constexpr ByteReplacement kTable[] = {
      {'&', "&amp;"}, {'<', "<<"}, {'\0', "\\0"}, {'x', ""}, {'&', "unused"}};
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain words", "plain words"},
      {"a&b", "a&amp;b"},
      {"&&", "&amp;&amp;"},
      {"&amp;", "&amp;amp;"},  // the replacement is not read again
      {"<", "<<"},             // nor is a replacement that holds its own byte
      {"a\0b"s, "a\\0b"},
      {"xyx", "y"},                              // replaced by nothing
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // other bytes, valid or not, kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceBytes(c.in, kTable), c.out) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ReplaceBytes("a&b", {}), "a&b");
}

}  // namespace
}  // namespace corvane::util
