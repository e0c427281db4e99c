/*
 * Checks the reading of ethtool's standard statistics on reply bytes built by hand, on the request
 * bytes and against the running kernel. The byte tests hand DecodeStandardStats a whole generic
 * netlink payload, starting at its genlmsghdr, and expect either one device with its groups or an
 * exact error text. A decoded statistic carries an index, which gets its name from
 * StandardStatName together with the group ID. The last test goes through DumpStandardStats and
 * skips itself where the kernel lacks the ethtool family.
 */
#include "kernel/ethtool_stats_std.h"

#include <gtest/gtest.h>
#include <linux/ethtool_netlink.h>

#include <string>
#include <vector>

#include "ethtool_stats_bytes.h"
#include "kernel/attributes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

TEST(DecodeStandardStats, EveryGroupStatisticAndBucket) {
  auto got = DecodeStandardStats(FullStats(7, "eth0"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->index, 7);
  EXPECT_EQ(got->name, "eth0");
  // The lambda below indexes groups 0 to 3 without a check, so a wrong count has to end the test
  // here.
  ASSERT_EQ(got->groups.size(), 4u);
  // Turns one group's statistics into name and value pairs. Each group numbers its statistics from
  // 0, so an index means nothing without the group ID. Comparing names covers the decoder and the
  // name table at once, and a mismatch prints readable text.
  const auto stats = [&](size_t g) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const StandardStat& s : got->groups[g].stats) {
      out.emplace_back(StandardStatName(got->groups[g].id, s.index), s.value);
    }
    return out;
  };
  using Named = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(stats(0), (Named{{"SymbolErrorDuringCarrier", 3}}));
  // Comparing vectors pins the order and the absence of further statistics, not just the values.
  EXPECT_EQ(stats(1), (Named{{"FramesTransmittedOK", 1000},
                             {"FrameCheckSequenceErrors", 2},
                             {"FramesLostDueToIntMACXmitError", 1},
                             {"FrameTooLongErrors", 4}}));
  EXPECT_EQ(stats(2), (Named{{"MACControlFramesTransmitted", 5}}));
  EXPECT_EQ(stats(3), (Named{{"etherStatsUndersizePkts", 6}, {"etherStatsJabbers", 7}}));
  const StandardStatGroup& rmon = got->groups[3];
  EXPECT_EQ(StandardGroupName(rmon.id), "rmon");
  ASSERT_EQ(rmon.rx.size(), 3u);
  // The last receive bucket has low 1024 and high 0, so code that uses buckets can't rely on high
  // being at least low.
  EXPECT_EQ(rmon.rx[2].low, 1024u);
  EXPECT_EQ(rmon.rx[2].high, 0u);
  EXPECT_EQ(rmon.rx[2].value, 12u);
  ASSERT_EQ(rmon.tx.size(), 1u);
  EXPECT_EQ(rmon.tx[0].value, 20u);

  // A driver that sets nothing: four empty groups.
  auto empty = DecodeStandardStats(EmptyStats(2, "veth0"));
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_EQ(empty->groups.size(), 4u);
  for (const StandardStatGroup& g : empty->groups) {
    EXPECT_TRUE(g.stats.empty() && g.rx.empty() && g.tx.empty());
  }
}

TEST(DecodeStandardStats, NamesOfGroupsAndStatisticsTheKernelDoesNotHaveHereAreEmpty) {
  EXPECT_EQ(StandardGroupName(ETHTOOL_STATS_ETH_CTRL), "eth-ctrl");
  // The group IDs run from 0 to 3, so 4 is the first one without a name.
  EXPECT_EQ(StandardGroupName(4), "");
  EXPECT_EQ(StandardStatName(ETHTOOL_STATS_ETH_MAC, ETHTOOL_A_STATS_ETH_MAC_18_TX_MCAST),
            "MulticastFramesXmittedOK");
  // An unknown index in a known group and an unknown group both give an empty name, so a newer
  // kernel's additions can be looked up without failing.
  EXPECT_EQ(StandardStatName(ETHTOOL_STATS_RMON, 40), "");
  EXPECT_EQ(StandardStatName(9, 0), "");
}

TEST(DecodeStandardStats, Failures) {
  const Bytes header = StatsHeader(3, "eth1");
  // Puts a genlmsghdr before the attributes, so that a case built with it fails on its attributes
  // and not on the message header.
  const auto reply = [](const Bytes& attrs) {
    return GenlBytes(ETHTOOL_MSG_STATS_GET_REPLY, 1, attrs);
  };
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  // Sizes must match exactly: a statistic is one u64, so 4 bytes, 16 bytes, two values and none
  // are all refused. RawAttr(64, ...) claims 64 bytes where just its own 4-byte header follows.
  // The short tail comes after a valid header and group, which shows that good attributes don't
  // excuse 2 left-over bytes.
  const std::vector<Case> cases = {
      {"no genlmsghdr", Bytes(3, 0), "ethtool StatsMessage is invalid or too short"},
      {"no header", reply(Group(0)), "ethtool StatsMessage has no device index"},
      {"a header without an index",
       reply(Nested(ETHTOOL_A_STATS_HEADER, Attr(ETHTOOL_A_HEADER_DEV_NAME, Text("x\0"s)))),
       "ethtool StatsMessage has no device index"},
      {"a group past the end", reply(Concat({header, RawAttr(64, ETHTOOL_A_STATS_GRP)})),
       "ethtool StatsMessage has an invalid attribute"},
      {"a group whose ID is a u64",
       reply(Concat({header, Nested(ETHTOOL_A_STATS_GRP, Attr(ETHTOOL_A_STATS_GRP_ID, U64(1)))})),
       "ethtool StatsMessage has an invalid attribute"},
      {"a group without an ID", reply(Concat({header, Nested(ETHTOOL_A_STATS_GRP, Stat(0, 1))})),
       "ethtool StatsMessage has a group without an ID"},
      {"a 4-byte statistic",
       reply(Concat({header, Group(1, Nested(ETHTOOL_A_STATS_GRP_STAT, Attr(0, U32(1))))})),
       "ethtool StatsMessage has an invalid statistic"},
      {"a 16-byte statistic",
       reply(Concat({header, Group(1, Nested(ETHTOOL_A_STATS_GRP_STAT,
                                             Attr(0, Concat({U64(1), U64(2)}))))})),
       "ethtool StatsMessage has an invalid statistic"},
      {"two values in one statistic",
       reply(Concat({header, Group(1, Nested(ETHTOOL_A_STATS_GRP_STAT,
                                             Concat({Attr(0, U64(1)), Attr(1, U64(2))})))})),
       "ethtool StatsMessage has an invalid statistic"},
      {"an empty statistic",
       reply(Concat({header, Group(1, Nested(ETHTOOL_A_STATS_GRP_STAT, {}))})),
       "ethtool StatsMessage has an invalid statistic"},
      {"a bucket without its value",
       reply(Concat(
           {header, Group(3, Nested(ETHTOOL_A_STATS_GRP_HIST_RX,
                                    Concat({Attr(ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, U32(0)),
                                            Attr(ETHTOOL_A_STATS_GRP_HIST_BKT_HI, U32(64))})))})),
       "ethtool StatsMessage has an invalid histogram bucket"},
      {"a bucket with a u64 bound",
       reply(Concat({header, Group(3, Nested(ETHTOOL_A_STATS_GRP_HIST_TX,
                                             Attr(ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, U64(0))))})),
       "ethtool StatsMessage has an invalid attribute"},
      {"a short tail", reply(Concat({header, Group(0), Bytes(2, 0)})),
       "ethtool StatsMessage has an invalid attribute"},
  };
  for (const Case& c : cases) {
    auto got = DecodeStandardStats(c.payload);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

// The request asks for the four groups as a compact bitset without a mask.
TEST(StandardStatsRequest, FourGroupsAsACompactBitset) {
  const std::vector<uint8_t> request = StandardStatsRequest();
  AttributeWalker walker(request);
  Attribute groups;
  ASSERT_TRUE(walker.Next(&groups));
  EXPECT_EQ(groups.type, ETHTOOL_A_STATS_GROUPS);
  // Next also returns false on a malformed attribute, so End has to tell a clean end from a broken
  // one. The check holds if the request has exactly one attribute and nothing after it.
  EXPECT_FALSE(walker.Next(&groups) || walker.End() != WalkEnd::kClean);
  // The value has one bit per group ID: 0xf is 1 + 2 + 4 + 8, the bits 0 to 3, which is why the
  // size is 4. The byte comparison also fixes the order of the three attributes.
  EXPECT_EQ(std::vector<uint8_t>(groups.data.begin(), groups.data.end()),
            Concat({Attr(ETHTOOL_A_BITSET_NOMASK, {}), Attr(ETHTOOL_A_BITSET_SIZE, U32(4)),
                    Attr(ETHTOOL_A_BITSET_VALUE, U32(0xf))}));
}

// The kernel's answer in the test's own namespace: every device, each with
// the four groups, none set (loopback implements none of them).
TEST(DumpStandardStats, TheKernelAnswersEveryGroupOfEveryDevice) {
  const StandardStatsDump dump = DumpStandardStats();
  // The skip returns from the test, so a kernel without the family is not reported as a failure by
  // the checks below.
  if (dump.familyMissing) GTEST_SKIP() << "this kernel has no ethtool netlink family";
  ASSERT_FALSE(dump.failure) << dump.failure->Text();
  // Without this check an empty dump would pass, as the loop below would have nothing to test.
  ASSERT_FALSE(dump.devices.empty());
  for (const StandardStats& d : dump.devices) {
    EXPECT_EQ(d.groups.size(), 4u) << d.name;
  }
}

}  // namespace
}  // namespace corvane::kernel
