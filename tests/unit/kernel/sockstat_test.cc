/*
 * Checks how sockstat text becomes an optional `used` count and a list of per-protocol records,
 * and how failures are worded. The ParseSockstat tests pass text directly along with a file name
 * that appears in the messages. The ReadSockstat test goes through real files in a ProcTree, to
 * cover open and read failures and the size bound. Records are compared with the operator==
 * defined here.
 */
#include "kernel/sockstat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_tree.h"

namespace corvane::kernel {
namespace {

using test::ProcTree;

constexpr char kSockstat[] =
    "sockets: used 16\n"
    "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 3\n"
    "UDP: inuse 1 mem 2\n"
    "UDPLITE: inuse 0\n"
    "RAW: inuse 0\n"
    "FRAG: inuse 0 memory 0\n";

// Compares every field. An unset optional differs from one holding 0, so a key absent from the
// line is told apart from a key written as 0; `inuse` is the exception, being 0 when absent.
bool operator==(const ProtocolSocketStats& a, const ProtocolSocketStats& b) {
  return a.protocol == b.protocol && a.inuse == b.inuse && a.orphan == b.orphan && a.tw == b.tw &&
         a.alloc == b.alloc && a.mem == b.mem && a.memory == b.memory;
}

TEST(ParseSockstat, ReadsSocketsAndProtocolLines) {
  auto s = ParseSockstat(kSockstat, "/proc/net/sockstat");
  ASSERT_TRUE(s) << s.error().Text();
  // The "sockets:" line fills `used` and adds no protocol, so six input lines give five records in
  // input order.
  EXPECT_EQ(s->used, 16);
  ASSERT_EQ(s->protocols.size(), 5u);
  // Values stand in the order protocol, inuse, orphan, tw, alloc, mem, memory. The extra
  // parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_TRUE((s->protocols[0] == ProtocolSocketStats{"TCP", 5, 0, 2, 7, 3, std::nullopt}));
  EXPECT_TRUE((s->protocols[1] ==
               ProtocolSocketStats{"UDP", 1, std::nullopt, std::nullopt, std::nullopt, 2, {}}));
  // "mem" and "memory" are separate keys: FRAG's "memory 0" fills the last field and leaves `mem`
  // unset.
  EXPECT_TRUE((s->protocols[4] == ProtocolSocketStats{"FRAG", 0, {}, {}, {}, {}, 0}));
  EXPECT_EQ(s->protocols[2].protocol, "UDPLITE");
}

TEST(ParseSockstat, ValuesLabelsAndKeys) {
  struct Case {
    std::string line;
    ProtocolSocketStats want;
  };
  // Values are matched by key, not by position. The prefix sets the base: 0x1F is 31, 0b101 is 5,
  // and both 017 and 0o17 are 15.
  const std::vector<Case> cases = {
      // No inuse pair: 0.
      {"TCP: orphan 1 tw 2", {"TCP", 0, 1, 2, {}, {}, {}}},
      // Base prefixes and signs.
      {"X: inuse 0x1F mem 0b101 tw 017 alloc 0o17 orphan -3", {"X", 31, -3, 15, 15, 5, {}}},
      {"X: inuse +7 memory 9223372036854775807", {"X", 7, {}, {}, {}, {}, INT64_MAX}},
      // A repeated key keeps its last value; unknown keys are ignored.
      {"X: inuse 1 inuse 2 bogus 5", {"X", 2, {}, {}, {}, {}, {}}},
      // Only one trailing colon is removed; a label without one is kept as is.
      {"X:: inuse 1", {"X:", 1, {}, {}, {}, {}, {}}},
      {"NOCOLON inuse 4", {"NOCOLON", 4, {}, {}, {}, {}, {}}},
      {"X: inuse 1\r", {"X", 1, {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto s = ParseSockstat(c.line, "f");
    ASSERT_TRUE(s) << c.line << ": " << s.error().Text();
    ASSERT_EQ(s->protocols.size(), 1u) << c.line;
    EXPECT_TRUE(s->protocols[0] == c.want) << c.line;
    EXPECT_FALSE(s->used.has_value());
  }
  // A sockets line without a used key gives 0, whereas input with no sockets line leaves `used`
  // unset.
  EXPECT_EQ(ParseSockstat("sockets: other 3\n", "f")->used, 0);  // no used key
  EXPECT_EQ(ParseSockstat("sockets: used 1\nsockets: used 2\n", "f")->used, 2);
  auto empty = ParseSockstat("", "f");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->used.has_value());
  EXPECT_TRUE(empty->protocols.empty());
}

TEST(ParseSockstat, FailureTexts) {
  const std::string pre = "Error Reading File: sockstats from \"/proc/net/sockstat\": ";
  const std::string kv = "Error Parsing File: sockstat key/value pairs from ";
  struct Case {
    std::string in;
    std::string error;
  };
  // Messages are nested: the file, then the quoted line, then the cause. A line with fewer than
  // three space-separated parts is malformed, so "TCP: inuse" fails there and not as an odd pair
  // count. "TCP: inuse 1 tw" has four parts, which leaves three after the label and fails as odd.
  // 9223372036854775808 is one above INT64_MAX. A line over the length limit gets the file prefix
  // but no key/value text.
  const std::vector<Case> cases = {
      {"TCP: inuse\n", pre + "Error Parsing File: Malformed sockstat line: \"TCP: inuse\""},
      {"TCP:\n", pre + "Error Parsing File: Malformed sockstat line: \"TCP:\""},
      {"sockets: used 1\n\n", pre + "Error Parsing File: Malformed sockstat line: \"\""},
      // A trailing space makes an odd number of key/value parts.
      {"TCP: inuse 1 \n", pre + kv +
                              "\"TCP: inuse 1 \": Error Parsing File:: Odd number of fields in "
                              "key/value pairs [\"inuse\" \"1\" \"\"]"},
      {"TCP: inuse 1 tw\n",
       pre + kv +
           "\"TCP: inuse 1 tw\": Error Parsing File:: Odd number of fields in key/value pairs "
           "[\"inuse\" \"1\" \"tw\"]"},
      {"TCP: inuse x\n", pre + kv + "\"TCP: inuse x\": parsing \"x\": invalid syntax"},
      {"TCP: inuse 1.5\n", pre + kv + "\"TCP: inuse 1.5\": parsing \"1.5\": invalid syntax"},
      {"TCP: inuse 9223372036854775808\n",
       pre + kv +
           "\"TCP: inuse 9223372036854775808\": parsing \"9223372036854775808\": value out of "
           "range"},
      {"TCP: inuse \xff\x01\n",
       pre + kv + "\"TCP: inuse \\xff\\x01\": parsing \"\\xff\\x01\": invalid syntax"},
      {"TCP: inuse " + std::string(70000, '1'), pre + "line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto s = ParseSockstat(c.in, "/proc/net/sockstat");
    ASSERT_FALSE(s) << c.in.substr(0, 40);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(ReadSockstat, ReadsAtMostOneMebibyteAndKeepsOpenFailures) {
  ProcTree tree;
  tree.Write("net/sockstat", kSockstat);
  auto s = ReadSockstat(tree.Path("net/sockstat"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->protocols.size(), 5u);

  // Open and read failures come back as they are, without the "Error Reading File" prefix that
  // parse failures carry, and IsNotExist still recognises a missing file.
  const auto missing = ReadSockstat(tree.Path("net/sockstat6"));
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(),
            "open " + tree.Path("net/sockstat6") + ": no such file or directory");

  tree.MakeDir("net/dir");
  EXPECT_EQ(ReadSockstat(tree.Path("net/dir")).error().Text(),
            "read " + tree.Path("net/dir") + ": is a directory");

  // Valid lines up to exactly 1 MiB, then a line that must not be read.
  const std::string line = "X: inuse 1\n";
  // Each line is 11 bytes, so the loop stops with 30 to 40 bytes left; for 1 MiB that is 34.
  std::string big;
  while (kMaxSockstatBytes - big.size() > 40) big += line;
  const size_t rest = kMaxSockstatBytes - big.size();
  // "Y: inuse " and the newline take 10 bytes, so rest - 10 zeros (24 here) fill the input to the
  // exact bound and still parse as 0.
  big += "Y: inuse " + std::string(rest - 10, '0') + "\n";
  ASSERT_EQ(big.size(), kMaxSockstatBytes);
  // Has a single part and would fail as malformed if it were read, so success proves that the read
  // stopped at the bound.
  big += "garbage\n";
  tree.Write("net/big", big);
  auto bounded = ReadSockstat(tree.Path("net/big"));
  ASSERT_TRUE(bounded) << bounded.error().Text();
  EXPECT_EQ(bounded->protocols.back().protocol, "Y");
  EXPECT_EQ(bounded->protocols.size(), (kMaxSockstatBytes - rest) / line.size() + 1);
}

}  // namespace
}  // namespace corvane::kernel
