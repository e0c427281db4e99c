/*
 * Asks the kernel for the standard statistics and turns the answers into StandardStats records,
 * one for a reply message. DecodeStandardStats first parses the attribute area into slots to check
 * it and read the header, then walks the same bytes again for the groups, since their type
 * repeats. Control passes from there to DecodeGroup and on to DecodeStat or DecodeBucket, and the
 * first failure travels back up and drops the record under construction. Names take no part in
 * decoding: the records hold the kernel's numbers, and StandardStatName translates them on
 * request.
 */
#include "kernel/ethtool_stats_std.h"

#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/netlink.h>

#include <array>
#include <utility>

#include "kernel/ethtool_link_modes.h"
#include "util/error.h"

namespace corvane::kernel {
namespace {

// The request's bit mask and the name switches below cover the numbers 0 to 3. Building against
// UAPI headers that define a further group stops here, so that the constant, the switches and the
// name tables are extended together.
static_assert(kStandardStatGroups == __ETHTOOL_STATS_CNT);

// The nested entries point at policies defined further down. Taking their addresses is enough
// here, so the order of definition does no harm.
constexpr auto kStatsRules = MakeAttrRules<ETHTOOL_A_STATS_GRP>({
    {ETHTOOL_A_STATS_HEADER, AttrKind::kNested, 0, 0, &kEthtoolHeaderAttributePolicy},
    {ETHTOOL_A_STATS_GRP, AttrKind::kNested, 0, 0, &kEthtoolStatsGroupAttributePolicy},
});

// A statistic nest holds one attribute whose type is the statistic's number,
// so its content has no table of its own: DecodeStat checks it.
constexpr auto kGroupRules = MakeAttrRules<ETHTOOL_A_STATS_GRP_HIST_TX>({
    {ETHTOOL_A_STATS_GRP_ID, AttrKind::kU32},
    {ETHTOOL_A_STATS_GRP_SS_ID, AttrKind::kU32},
    {ETHTOOL_A_STATS_GRP_STAT, AttrKind::kNested},
    {ETHTOOL_A_STATS_GRP_HIST_RX, AttrKind::kNested, 0, 0, &kEthtoolStatsBucketAttributePolicy},
    {ETHTOOL_A_STATS_GRP_HIST_TX, AttrKind::kNested, 0, 0, &kEthtoolStatsBucketAttributePolicy},
});

// The rules fix the type of a bucket's attributes but do not demand that they are present;
// DecodeBucket tests for that itself.
constexpr auto kBucketRules = MakeAttrRules<ETHTOOL_A_STATS_GRP_HIST_VAL>({
    {ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, AttrKind::kU32},
    {ETHTOOL_A_STATS_GRP_HIST_BKT_HI, AttrKind::kU32},
    {ETHTOOL_A_STATS_GRP_HIST_VAL, AttrKind::kU64},
});

// The kernel's string sets of the groups, by the UAPI numbers.
template <size_t N>
using Names = std::array<std::string_view, N>;

// Filled by enumerator instead of as a plain list, so a name cannot slip to a neighbour's number.
// A number that is forgotten keeps an empty view and fails the static_assert below.
constexpr Names<__ETHTOOL_A_STATS_ETH_PHY_CNT> kPhyNames = [] {
  Names<__ETHTOOL_A_STATS_ETH_PHY_CNT> n{};
  n[ETHTOOL_A_STATS_ETH_PHY_5_SYM_ERR] = "SymbolErrorDuringCarrier";
  return n;
}();

// The number inside an enumerator is not its index. The values run without gaps, so
// ETHTOOL_A_STATS_ETH_MAC_2_TX_PKT is 0, and ETHTOOL_A_STATS_ETH_MAC_18_TX_MCAST, which follows
// ..._15_RX_INT_ERR, is 14.
constexpr Names<__ETHTOOL_A_STATS_ETH_MAC_CNT> kMacNames = [] {
  Names<__ETHTOOL_A_STATS_ETH_MAC_CNT> n{};
  n[ETHTOOL_A_STATS_ETH_MAC_2_TX_PKT] = "FramesTransmittedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_3_SINGLE_COL] = "SingleCollisionFrames";
  n[ETHTOOL_A_STATS_ETH_MAC_4_MULTI_COL] = "MultipleCollisionFrames";
  n[ETHTOOL_A_STATS_ETH_MAC_5_RX_PKT] = "FramesReceivedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_6_FCS_ERR] = "FrameCheckSequenceErrors";
  n[ETHTOOL_A_STATS_ETH_MAC_7_ALIGN_ERR] = "AlignmentErrors";
  n[ETHTOOL_A_STATS_ETH_MAC_8_TX_BYTES] = "OctetsTransmittedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_9_TX_DEFER] = "FramesWithDeferredXmissions";
  n[ETHTOOL_A_STATS_ETH_MAC_10_LATE_COL] = "LateCollisions";
  n[ETHTOOL_A_STATS_ETH_MAC_11_XS_COL] = "FramesAbortedDueToXSColls";
  n[ETHTOOL_A_STATS_ETH_MAC_12_TX_INT_ERR] = "FramesLostDueToIntMACXmitError";
  n[ETHTOOL_A_STATS_ETH_MAC_13_CS_ERR] = "CarrierSenseErrors";
  n[ETHTOOL_A_STATS_ETH_MAC_14_RX_BYTES] = "OctetsReceivedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_15_RX_INT_ERR] = "FramesLostDueToIntMACRcvError";
  n[ETHTOOL_A_STATS_ETH_MAC_18_TX_MCAST] = "MulticastFramesXmittedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_19_TX_BCAST] = "BroadcastFramesXmittedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_20_XS_DEFER] = "FramesWithExcessiveDeferral";
  n[ETHTOOL_A_STATS_ETH_MAC_21_RX_MCAST] = "MulticastFramesReceivedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_22_RX_BCAST] = "BroadcastFramesReceivedOK";
  n[ETHTOOL_A_STATS_ETH_MAC_23_IR_LEN_ERR] = "InRangeLengthErrors";
  n[ETHTOOL_A_STATS_ETH_MAC_24_OOR_LEN] = "OutOfRangeLengthField";
  n[ETHTOOL_A_STATS_ETH_MAC_25_TOO_LONG_ERR] = "FrameTooLongErrors";
  return n;
}();

constexpr Names<__ETHTOOL_A_STATS_ETH_CTRL_CNT> kCtrlNames = [] {
  Names<__ETHTOOL_A_STATS_ETH_CTRL_CNT> n{};
  n[ETHTOOL_A_STATS_ETH_CTRL_3_TX] = "MACControlFramesTransmitted";
  n[ETHTOOL_A_STATS_ETH_CTRL_4_RX] = "MACControlFramesReceived";
  n[ETHTOOL_A_STATS_ETH_CTRL_5_RX_UNSUP] = "UnsupportedOpcodesReceived";
  return n;
}();

// The histogram counts have no entry here, because they arrive as bucket nests that are told apart
// by their bounds.
constexpr Names<__ETHTOOL_A_STATS_RMON_CNT> kRmonNames = [] {
  Names<__ETHTOOL_A_STATS_RMON_CNT> n{};
  n[ETHTOOL_A_STATS_RMON_UNDERSIZE] = "etherStatsUndersizePkts";
  n[ETHTOOL_A_STATS_RMON_OVERSIZE] = "etherStatsOversizePkts";
  n[ETHTOOL_A_STATS_RMON_FRAG] = "etherStatsFragments";
  n[ETHTOOL_A_STATS_RMON_JABBER] = "etherStatsJabbers";
  return n;
}();

// Evaluated at compile time. When newer headers add a statistic, its __..._CNT enlarges the array
// and the new slot stays empty, which makes this false and stops the build.
template <size_t N>
constexpr bool EveryNameSet(const Names<N>& names) {
  for (std::string_view n : names) {
    if (n.empty()) return false;
  }
  return true;
}
static_assert(EveryNameSet(kPhyNames) && EveryNameSet(kMacNames) && EveryNameSet(kCtrlNames) &&
              EveryNameSet(kRmonNames));

// One statistic nest: exactly one attribute of 8 bytes.
util::Result<StandardStat> DecodeStat(std::span<const uint8_t> nest) {
  AttributeWalker walker(nest);
  Attribute attr;
  // The size must be exact, since LoadU64 below reads 8 bytes from the start of the data.
  if (!walker.Next(&attr) || attr.data.size() != sizeof(uint64_t)) {
    return util::Error("ethtool StatsMessage has an invalid statistic");
  }
  // Copied out before the next call to Next, which is given the same attr to fill. The attribute's
  // type is the statistic's index.
  StandardStat stat{attr.type, LoadU64(attr.data, 0)};
  // A second attribute and leftover bytes are both refused. A nest of 12 bytes, 4 of attribute
  // header and 8 of value, passes; two such attributes in one nest do not.
  if (walker.Next(&attr) || walker.End() != WalkEnd::kClean) {
    return util::Error("ethtool StatsMessage has an invalid statistic");
  }
  return stat;
}

util::Result<HistogramBucket> DecodeBucket(std::span<const uint8_t> nest) {
  AttributeSlots<kBucketRules.size()> attrs;
  ParseAttributes(nest, kEthtoolStatsBucketAttributePolicy, &attrs);
  const auto low = attrs.U32(ETHTOOL_A_STATS_GRP_HIST_BKT_LOW);
  const auto high = attrs.U32(ETHTOOL_A_STATS_GRP_HIST_BKT_HI);
  const auto value = attrs.U64(ETHTOOL_A_STATS_GRP_HIST_VAL);
  // These tests ask whether the attribute was there, not whether it is nonzero. A bucket with low
  // 10240 and high 0 is therefore accepted as the open last one, and a count of 0 is kept.
  if (!attrs.Clean() || !low || !high || !value) {
    return util::Error("ethtool StatsMessage has an invalid histogram bucket");
  }
  return HistogramBucket{*low, *high, *value};
}

// One group nest; its attributes have been checked against kGroupRules.
util::Result<StandardStatGroup> DecodeGroup(std::span<const uint8_t> nest) {
  AttributeSlots<kGroupRules.size()> attrs;
  ParseAttributes(nest, kEthtoolStatsGroupAttributePolicy, &attrs);
  // Read through the slots before the walk, so the ID may stand anywhere in the nest, even after
  // the statistics.
  const std::optional<uint32_t> id = attrs.U32(ETHTOOL_A_STATS_GRP_ID);
  // Without the ID the statistics' indexes have no meaning. ID 0 is a real group, eth-phy, so
  // presence is tested and not the value; an ID unknown here is kept as sent.
  if (!id) return util::Error("ethtool StatsMessage has a group without an ID");
  StandardStatGroup group;
  group.id = *id;
  // Statistics and buckets repeat their types, so they are walked in turn.
  AttributeWalker walker(nest);
  Attribute attr;
  // Types without a branch, such as the ID already read, are passed over.
  while (walker.Next(&attr)) {
    if (attr.type == ETHTOOL_A_STATS_GRP_STAT) {
      auto stat = DecodeStat(attr.data);
      if (!stat) return stat.error();
      group.stats.push_back(*stat);
    } else if (attr.type == ETHTOOL_A_STATS_GRP_HIST_RX ||
               attr.type == ETHTOOL_A_STATS_GRP_HIST_TX) {
      // Both directions share one bucket layout and differ in the vector that receives the result.
      // Appending keeps the kernel's order.
      auto bucket = DecodeBucket(attr.data);
      if (!bucket) return bucket.error();
      (attr.type == ETHTOOL_A_STATS_GRP_HIST_RX ? group.rx : group.tx).push_back(*bucket);
    }
  }
  return group;
}

}  // namespace

// The reply's rules point at the group policy and the group's rules at the bucket policy, so
// parsing a reply with this policy takes in the nests below it.
const AttrPolicy kEthtoolStatsAttributePolicy{"ethtool stats", kStatsRules};
const AttrPolicy kEthtoolStatsGroupAttributePolicy{"ethtool stats group", kGroupRules};
const AttrPolicy kEthtoolStatsBucketAttributePolicy{"ethtool stats bucket", kBucketRules};

std::string_view StandardGroupName(uint32_t group) {
  switch (group) {
    case ETHTOOL_STATS_ETH_PHY:
      return "eth-phy";
    case ETHTOOL_STATS_ETH_MAC:
      return "eth-mac";
    case ETHTOOL_STATS_ETH_CTRL:
      return "eth-ctrl";
    case ETHTOOL_STATS_RMON:
      return "rmon";
    default:
      return {};
  }
}

std::string_view StandardStatName(uint32_t group, uint32_t index) {
  // The tables differ in length, so they are passed as spans and checked against their own size.
  // For rmon, index 3 gives "etherStatsJabbers" and index 4 gives an empty name.
  const auto at = [index](std::span<const std::string_view> names) {
    return index < names.size() ? names[index] : std::string_view();
  };
  switch (group) {
    case ETHTOOL_STATS_ETH_PHY:
      return at(kPhyNames);
    case ETHTOOL_STATS_ETH_MAC:
      return at(kMacNames);
    case ETHTOOL_STATS_ETH_CTRL:
      return at(kCtrlNames);
    case ETHTOOL_STATS_RMON:
      return at(kRmonNames);
    default:
      return {};
  }
}

util::Result<StandardStats> DecodeStandardStats(std::span<const uint8_t> payload) {
  // Has to come before subspan, whose offset must not exceed the payload's size.
  if (payload.size() < kGenlHeaderLen) {
    return util::Error("ethtool StatsMessage is invalid or too short");
  }
  const std::span<const uint8_t> area = payload.subspan(kGenlHeaderLen);
  AttributeSlots<kStatsRules.size()> attrs;
  ParseAttributes(area, kEthtoolStatsAttributePolicy, &attrs);
  if (!attrs.Clean()) return util::Error("ethtool StatsMessage has an invalid attribute");
  // The highest type read here is the device name; the slots extend to ETHTOOL_A_HEADER_FLAGS, so
  // the header's attributes up to that number have a place.
  AttributeSlots<ETHTOOL_A_HEADER_FLAGS + 1> header;
  ParseAttributes(attrs.Bytes(ETHTOOL_A_STATS_HEADER), kEthtoolHeaderAttributePolicy, &header);
  const std::optional<uint32_t> index = header.U32(ETHTOOL_A_HEADER_DEV_INDEX);
  if (!index) return util::Error("ethtool StatsMessage has no device index");
  StandardStats stats;
  stats.index = static_cast<int32_t>(*index);
  // A missing name is no failure and leaves the string empty; the index identifies the device.
  stats.name = std::string(header.String(ETHTOOL_A_HEADER_DEV_NAME).value_or(""));
  AttributeWalker walker(area);
  Attribute attr;
  // Second pass over the bytes already checked. A group without statistics still gets its entry,
  // so a caller can tell it from a group that was not sent.
  while (walker.Next(&attr)) {
    if (attr.type != ETHTOOL_A_STATS_GRP) continue;
    auto group = DecodeGroup(attr.data);
    if (!group) return group.error();
    stats.groups.push_back(std::move(*group));
  }
  return stats;
}

std::vector<uint8_t> StandardStatsRequest() {
  std::vector<uint8_t> attributes;
  AttributeWriter writer(attributes);
  // The returned value goes back to EndNested, so what is written between the two calls becomes
  // the content of the nest.
  const size_t groups = writer.BeginNested(ETHTOOL_A_STATS_GROUPS);
  // Marks the bitset as a plain list without a mask, which is why no mask attribute follows.
  writer.Put(ETHTOOL_A_BITSET_NOMASK, {});
  writer.PutU32(ETHTOOL_A_BITSET_SIZE, kStandardStatGroups);
  // For 4 groups this is (1 << 4) - 1 = 15, binary 1111: bits 0 to 3, one for a group number.
  writer.PutU32(ETHTOOL_A_BITSET_VALUE, (1U << kStandardStatGroups) - 1);
  writer.EndNested(groups);
  return attributes;
}

StandardStatsDump DumpStandardStats(GenlConn& conn, const GenlFamily& ethtool) {
  StandardStatsDump dump;
  const std::vector<uint8_t> attributes = StandardStatsRequest();
  auto summary = conn.Dump(ethtool, ETHTOOL_MSG_STATS_GET, attributes,
                           [&](const NetlinkMessageView& m) -> util::Result<void> {
                             if (m.type != ethtool.id) return {};
                             auto split = SplitGenlPayload(m.data);
                             // A payload too short to split is not skipped. It goes on to
                             // DecodeStandardStats, which repeats the length check and reports the
                             // failure in this decoder's words.
                             if (split && split->command != ETHTOOL_MSG_STATS_GET_REPLY) {
                               return {};
                             }
                             auto stats = DecodeStandardStats(m.data);
                             if (!stats) return stats.error();
                             dump.devices.push_back(std::move(*stats));
                             return {};
                           });
  // The devices gathered so far stay in the result, so `failure` and a filled `devices` can occur
  // together.
  if (!summary) dump.failure = summary.error();
  return dump;
}

StandardStatsDump DumpStandardStats() {
  auto ethtool = OpenFamily(ETHTOOL_GENL_NAME);
  // NotDumped also sets familyMissing, which the overload above leaves false because its caller
  // already holds a resolved family.
  if (!ethtool) return NotDumped<StandardStatsDump>(ethtool.error());
  return DumpStandardStats(ethtool->conn, ethtool->family);
}

}  // namespace corvane::kernel
