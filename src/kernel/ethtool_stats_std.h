// The standard statistics of the ethtool netlink interface: one dump of
// ETHTOOL_MSG_STATS_GET over generic netlink asking for the eth-phy, eth-mac,
// eth-ctrl and rmon groups. The kernel answers every device, each with every
// group asked for, and leaves out each value the driver does not set, so a
// driver that implements none sends four empty groups.
//
// A group's statistics are numbered within the kernel's string set of the
// group (ETH_SS_STATS_ETH_PHY, ...); StandardStatName gives the kernel's name
// of each, as in the UAPI header's comments ("FramesTransmittedOK"). The
// RMON histograms come as buckets of inclusive octet ranges; a high bound of
// 0 marks the last, open, bucket.
//
// Failure texts of the decoding: "ethtool StatsMessage is invalid or too
// short", "ethtool StatsMessage has an invalid attribute", "ethtool
// StatsMessage has no device index", "ethtool StatsMessage has a group
// without an ID", "ethtool StatsMessage has an invalid statistic" (a
// statistic nest that is not one 8-byte value), "ethtool StatsMessage has an
// invalid histogram bucket" (a bucket without its bounds or value). The dump
// behaves as kernel::DumpLinkModes: devices whose driver answers EOPNOTSUPP
// are left out by the kernel, any other failure ends the dump, and a kernel
// without the ethtool family says so (familyMissing).
//
// Thread-safety: pure functions; the dumps use only the connection given,
// or one of their own.
#ifndef CORVANE_KERNEL_ETHTOOL_STATS_STD_H_
#define CORVANE_KERNEL_ETHTOOL_STATS_STD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/attributes.h"
#include "kernel/genetlink.h"
#include "util/result.h"

namespace corvane::kernel {

// The groups asked for, by their ETHTOOL_STATS_* number.
inline constexpr uint32_t kStandardStatGroups = 4;

// The kernel's name of a group ("eth-phy", "eth-mac", "eth-ctrl", "rmon"),
// empty for a number it does not have here.
std::string_view StandardGroupName(uint32_t group);

// The kernel's name of statistic `index` of `group`; empty when unknown (a
// newer kernel's).
std::string_view StandardStatName(uint32_t group, uint32_t index);

struct StandardStat {
  uint16_t index = 0;  // within the group's string set
  uint64_t value = 0;
};

// One bucket of an RMON histogram: packets of `low` to `high` octets (high 0:
// no upper bound).
struct HistogramBucket {
  uint32_t low = 0;
  uint32_t high = 0;
  uint64_t value = 0;
};

struct StandardStatGroup {
  uint32_t id = 0;  // ETHTOOL_STATS_*
  std::vector<StandardStat> stats;
  std::vector<HistogramBucket> rx;  // ETHTOOL_A_STATS_GRP_HIST_RX, in the kernel's order
  std::vector<HistogramBucket> tx;
};

struct StandardStats {
  int32_t index = 0;
  std::string name;
  std::vector<StandardStatGroup> groups;
};

// The rules of the reply's attributes, of a group's and of a histogram bucket's.
extern const AttrPolicy kEthtoolStatsAttributePolicy;
extern const AttrPolicy kEthtoolStatsGroupAttributePolicy;
extern const AttrPolicy kEthtoolStatsBucketAttributePolicy;

// Decodes one ETHTOOL_MSG_STATS_GET_REPLY payload (after the netlink header).
util::Result<StandardStats> DecodeStandardStats(std::span<const uint8_t> payload);

// The attributes of the dump request: the four groups as a compact bitset.
std::vector<uint8_t> StandardStatsRequest();

struct StandardStatsDump {
  std::vector<StandardStats> devices;  // in the order of the dump
  // What ended the dump before its end; `devices` holds those before it.
  std::optional<util::Error> failure;
  // The kernel has no "ethtool" generic netlink family.
  bool familyMissing = false;
};

// Dumps the standard statistics of every device over `conn`.
StandardStatsDump DumpStandardStats(GenlConn& conn, const GenlFamily& ethtool);

// Opens a connection of its own, resolves the family and dumps.
StandardStatsDump DumpStandardStats();

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_ETHTOOL_STATS_STD_H_
