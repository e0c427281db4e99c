#include "kernel/softnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proc_tree.h"

namespace corvane::kernel {
namespace {

constexpr char kPath[] = "/proc/net/softnet_stat";

// The line a kernel writes: `columns` hexadecimal columns, processed = 0x10 *
// (cpu + 1), dropped 2, time_squeeze 3, received_rps 0xa, flow_limit_count
// 0xb, backlog length 0xc, the CPU number in column 13 and two queue lengths
// of 1 and 2 after it (Linux 6.18's order).
std::string Line(size_t columns, uint32_t cpu) {
  const std::vector<uint32_t> values = {
      (cpu + 1) * 0x10, 2, 3, 0, 0, 0, 0, 0, 0, 0xa, 0xb, 0xc, cpu, 1, 2, 0x77};
  std::string out;
  for (size_t i = 0; i < columns; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "%s%08x", i == 0 ? "" : " ", values[i]);
    out += word;
  }
  return out + "\n";
}

SoftnetCpu Cpu(uint32_t cpu, bool flowLimit, bool backlog) {
  SoftnetCpu c;
  c.cpu = cpu;
  c.processed = 0;  // set by the caller
  c.dropped = 2;
  c.timeSqueezed = 3;
  c.receivedRps = 0xa;
  if (flowLimit) c.flowLimitCount = 0xb;
  if (backlog) c.backlogLen = 0xc;
  return c;
}

// Every column count a kernel has written, and one more: the CPU number is
// column 13 where a line has it, else the line's position. Taking any other
// column gives every CPU of a 15-column file the same number (the last two
// are queue lengths), hence one series for all.
TEST(SoftnetParse, TheCpuNumberComesFromColumnThirteenOrTheLinePosition) {
  struct Case {
    size_t columns;
    std::vector<uint32_t> cpusWritten;  // column 13, where there is one
    std::vector<uint32_t> cpusWant;
    bool flowLimit;
    bool backlog;
  };
  const std::vector<Case> cases = {
      {10, {0, 1, 2}, {0, 1, 2}, false, false},
      {11, {0, 1, 2}, {0, 1, 2}, true, false},
      {12, {0, 1, 2}, {0, 1, 2}, true, true},
      // CPUs 1 and 4 offline: no lines for them.
      {13, {0, 2, 3, 5}, {0, 2, 3, 5}, true, true},
      {15, {0, 2, 3, 5}, {0, 2, 3, 5}, true, true},
      {16, {7, 9}, {7, 9}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns");
    std::string text;
    std::vector<SoftnetCpu> want;
    for (size_t i = 0; i < c.cpusWritten.size(); ++i) {
      text += Line(c.columns, c.cpusWritten[i]);
      SoftnetCpu w = Cpu(c.cpusWant[i], c.flowLimit, c.backlog);
      w.processed = (c.cpusWritten[i] + 1) * 0x10;
      want.push_back(w);
    }
    auto got = ParseSoftnetStat(text, kPath);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

TEST(SoftnetParse, RealLinesOfTwoKernels) {
  // Linux 6.1 (13 columns, the CPU last) and 7.3 (15, the CPU 13th), one
  // CPU offline in the first. Values wrap at 32 bits: ffffffff is the last.
  const std::string linux61 =
      "ffffffff 00000001 00000002 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000003 00000000 00000000 00000000\n"
      "0001f2a4 00000000 00000010 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000 00000004 00000005 00000002\n";
  const std::string linux73 =
      "001cad5a 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000 00000000 00000000 00000000 00000000 00000000\n"
      "001cf2bf 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000 00000000 00000003 00000001 00000002 00000001";  // no final line end
  auto a = ParseSoftnetStat(linux61, kPath);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(
      *a, (std::vector<SoftnetCpu>{{0, 0xffffffff, 1, 2, 3, 0, 0}, {2, 0x1f2a4, 0, 16, 0, 4, 5}}));
  auto b = ParseSoftnetStat(linux73, kPath);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b,
            (std::vector<SoftnetCpu>{{0, 0x1cad5a, 0, 0, 0, 0, 0}, {1, 0x1cf2bf, 0, 0, 0, 0, 3}}));
  auto none = ParseSoftnetStat("", kPath);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SoftnetParse, AMalformedLineFailsWithTheFileAndTheLine) {
  const std::string good = Line(15, 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009\n",
       "/proc/net/softnet_stat:2: 9 columns, want 10 or more"},
      {good + "\n", "/proc/net/softnet_stat:2: 0 columns, want 10 or more"},
      {good + Line(15, 1).replace(9, 8, "0000zz00"),
       "/proc/net/softnet_stat:2: column 2: \"0000zz00\" is not a 32-bit hexadecimal number"},
      {Line(11, 0).replace(0, 8, "100000000"),
       "/proc/net/softnet_stat:1: column 1: \"100000000\" is not a 32-bit hexadecimal number"},
      {Line(11, 0).replace(0, 8, "-0000001"),
       "/proc/net/softnet_stat:1: column 1: \"-0000001\" is not a 32-bit hexadecimal number"},
      {good + Line(15, 3) + Line(15, 3), "/proc/net/softnet_stat:3: CPU 3 listed twice"},
      // Out of order, so the look back is needed.
      {Line(13, 4) + Line(13, 2) + Line(13, 4), "/proc/net/softnet_stat:3: CPU 4 listed twice"},
      {good + std::string(kMaxLineBytes, '0') + "\n",
       "/proc/net/softnet_stat:2: line longer than 65536 bytes"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseSoftnetStat(text, kPath);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(SoftnetRead, AMissingFileKeepsItsCauseAndTheRealFileReads) {
  test::ProcTree tree;
  auto missing = ReadSoftnetStat(tree.Root());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(),
            "open " + tree.Path("net/softnet_stat") + ": no such file or directory");

  tree.Write("net/softnet_stat", Line(13, 0) + Line(13, 1));
  auto fixture = ReadSoftnetStat(tree.Root());
  ASSERT_TRUE(fixture) << fixture.error().Text();
  EXPECT_EQ(fixture->size(), 2u);

  // This machine's file: a line per online CPU, each number once.
  std::ifstream in(kPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto real = ReadSoftnetStat();
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(real->size(), static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace
}  // namespace corvane::kernel
