/*
 * Checks how connection-tracking counters are read at three levels: a file holding one unsigned
 * number, the text of a table with one line per CPU, and the path from a procfs root to the summed
 * counters. The table tests pass text straight to the parser with a path that turns up in its
 * error texts, while the others go through files in a ProcTree. Failures are mostly compared as
 * whole strings, so rewording an error means changing it here too.
 */
#include "kernel/conntrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_tree.h"

namespace corvane::kernel {
namespace {

using test::ProcTree;

// Counting from 1, the names give the columns that the sums below rest on: found is 3, invalid 5,
// ignore 6, insert 9, insert_failed 10, drop 11, early_drop 12 and search_restart 17.
constexpr char kHeader17[] =
    "entries  clashres found new invalid ignore delete chainlength insert insert_failed drop "
    "early_drop icmp_error  expect_new expect_create expect_delete search_restart\n";

// A line of `n` columns where column i holds i+1 scaled by `scale`, in hexadecimal.
std::string Line(int n, uint64_t scale = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // Two spaces precede columns 2 and 14, as in the header, so a parser that splits on single
    // spaces would see empty fields. Eight digits is a minimum width: column 3 is 00000003, or
    // 00000300 when scaled by 0x100.
    s += fmt::format("{}{:08x}", i == 0 ? "" : (i == 1 || i == 13 ? "  " : " "),
                     static_cast<uint64_t>(i + 1) * scale);
  }
  return s + "\n";
}

TEST(ReadUintFromFile, DigitsOnlyWithinSixtyFourBits) {
  struct Case {
    std::string content;
    std::optional<uint64_t> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"262\n", 262, ""},
      {"  \t262 \n\n", 262, ""},
      {"0\n", 0, ""},
      {"18446744073709551615\n", UINT64_MAX, ""},
      {"", {}, "parsing \"\": invalid syntax"},
      {"\n", {}, "parsing \"\": invalid syntax"},
      {"18446744073709551616\n", {}, "parsing \"18446744073709551616\": value out of range"},
      {"-1\n", {}, "parsing \"-1\": invalid syntax"},
      {"+1\n", {}, "parsing \"+1\": invalid syntax"},
      {"0x10\n", {}, "parsing \"0x10\": invalid syntax"},
      {"1 2\n", {}, "parsing \"1 2\": invalid syntax"},
      {"12abc", {}, "parsing \"12abc\": invalid syntax"},
  };
  ProcTree tree;
  for (const auto& c : cases) {
    tree.Write("count", c.content);
    auto got = ReadUintFromFile(tree.Path("count"));
    // Tests whether a value is present, not whether it is non-zero, so the case wanting 0 still
    // takes the success branch.
    if (c.want) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(util::IsNotExist(ReadUintFromFile(tree.Path("missing")).error()));
  // 5000 digits are far beyond the 20 of UINT64_MAX. The text is not compared, so either a size
  // limit or the number's range may stop the read.
  tree.Write("huge", std::string(5000, '1'));
  EXPECT_FALSE(ReadUintFromFile(tree.Path("huge")));
}

TEST(ParseConntrackStatistics, SumsColumnsOverCpus) {
  // Two CPUs of 17 columns, one scaled by 1, one by 0x100.
  auto s = ParseConntrackStatistics(kHeader17 + Line(17) + Line(17, 0x100), "f");
  ASSERT_TRUE(s) << s.error().Text();
  // Column 3 gives 3 on the first line and 0x300 on the second, together 0x303 or 771. Reading the
  // digits as decimal would give 303.
  EXPECT_EQ(s->found, 3u * 0x101);
  EXPECT_EQ(s->invalid, 5u * 0x101);
  EXPECT_EQ(s->ignore, 6u * 0x101);
  EXPECT_EQ(s->insert, 9u * 0x101);
  EXPECT_EQ(s->insertFailed, 10u * 0x101);
  EXPECT_EQ(s->drop, 11u * 0x101);
  EXPECT_EQ(s->earlyDrop, 12u * 0x101);
  EXPECT_EQ(s->searchRestart, 17u * 0x101);

  // Lines of 16 columns have no search restart.
  auto s16 = ParseConntrackStatistics(std::string("header\n") + Line(16) + Line(16), "f");
  ASSERT_TRUE(s16) << s16.error().Text();
  EXPECT_EQ(s16->found, 6u);
  EXPECT_EQ(s16->searchRestart, 0u);

  // The found columns 0000001a and 00000002 sum to 28.
  std::string a = Line(17), b = Line(17);
  // The first match is column 3, as no earlier column contains 00000003. 0x1a is 26, and 26 + 2
  // makes 28.
  a.replace(a.find("00000003"), 8, "0000001a");
  b.replace(b.find("00000003"), 8, "00000002");
  EXPECT_EQ(ParseConntrackStatistics("h\n" + a + b, "f")->found, 28u);

  // A header alone, or nothing at all, gives zeros; the header is never looked at.
  for (const std::string& in : {std::string(kHeader17), std::string(""), std::string("\xff\n")}) {
    auto z = ParseConntrackStatistics(in, "f");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->found + z->invalid + z->insert + z->drop + z->searchRestart, 0u);
  }

  // Sums wrap around at 2^64.
  std::string big = Line(17);
  // Sixteen digits replace eight, so columns must be split at spaces and not at fixed offsets.
  // 2^64 - 1 plus the 3 of the second line wraps to 2 without an error.
  big.replace(big.find("00000003"), 8, "ffffffffffffffff");
  auto wrapped = ParseConntrackStatistics("h\n" + big + Line(17), "f");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->found, 2u);
}

TEST(ParseConntrackStatistics, FailureTexts) {
  const std::string pre = "Error Reading File: Cannot read file: /proc/net/stat/nf_conntrack: ";
  std::string badHex = Line(17);
  badHex.replace(badHex.find("00000005"), 8, "0000000g");
  std::string tooBig = Line(17);
  // Seventeen digits spell 2^64, one above the largest value a column can hold.
  tooBig.replace(tooBig.find("00000005"), 8, "10000000000000000");
  struct Case {
    std::string body;  // after the header
    std::string error;
  };
  // A blank line after the header is an entry with 0 fields, not skipped. The overlong line fails
  // while being read, so its text lacks the "Error Parsing File" part.
  const std::vector<Case> cases = {
      {Line(15), pre + "Error Parsing File: invalid conntrackstat entry, invalid number of "
                       "fields: 15"},
      {Line(18), pre + "Error Parsing File: invalid conntrackstat entry, invalid number of "
                       "fields: 18"},
      {Line(17) + "\n", pre + "Error Parsing File: invalid conntrackstat entry, invalid number "
                              "of fields: 0"},
      {badHex, pre + "Error Parsing File: Cannot parse entry: []: parsing \"0000000g\": invalid "
                     "syntax"},
      {tooBig, pre + "Error Parsing File: Cannot parse entry: []: parsing "
                     "\"10000000000000000\": value out of range"},
      // Parsed before counted: a short line with a bad field names the field.
      {"0x1 2\n", pre + "Error Parsing File: Cannot parse entry: []: parsing \"0x1\": invalid "
                        "syntax"},
      {std::string(70000, '0'), pre + "line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto s = ParseConntrackStatistics(kHeader17 + c.body, "/proc/net/stat/nf_conntrack");
    ASSERT_FALSE(s) << c.body.substr(0, 40);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(GetConntrackStatistics, RootAndFileFailures) {
  ProcTree tree;
  tree.Write("net/stat/nf_conntrack", kHeader17 + Line(17));
  auto s = GetConntrackStatistics(tree.Root());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->found, 3u);

  const auto noRoot = GetConntrackStatistics(tree.Path("nope"));
  EXPECT_TRUE(util::IsNotExist(noRoot.error()));
  EXPECT_EQ(noRoot.error().Text(), "failed to open procfs: could not read \"" + tree.Path("nope") +
                                       "\": stat " + tree.Path("nope") +
                                       ": no such file or directory");

  // The path exists but is no directory, so this error must not count as not-found, unlike the
  // missing root above.
  const auto fileRoot = GetConntrackStatistics(tree.Path("net/stat/nf_conntrack"));
  EXPECT_FALSE(util::IsNotExist(fileRoot.error()));
  EXPECT_EQ(fileRoot.error().Text(), "failed to open procfs: mount point \"" +
                                         tree.Path("net/stat/nf_conntrack") +
                                         "\" is not a directory");

  // The root stays valid and just the table goes away, so the bare open error is expected, without
  // the procfs or parsing prefix.
  tree.Remove("net/stat/nf_conntrack");
  const auto missing = GetConntrackStatistics(tree.Root());
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(),
            "open " + tree.Path("net/stat/nf_conntrack") + ": no such file or directory");
}

}  // namespace
}  // namespace corvane::kernel
