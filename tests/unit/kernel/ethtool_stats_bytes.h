// Builders of ETHTOOL_MSG_STATS_GET_REPLY payloads for tests, laid out as the
// kernel's stats_fill_reply writes them: the header, then one group nest per
// group asked for, each with its ID, its string set, one statistic nest per
// value the driver set and the RMON histogram buckets.
#ifndef CORVANE_TESTS_UNIT_KERNEL_ETHTOOL_STATS_BYTES_H_
#define CORVANE_TESTS_UNIT_KERNEL_ETHTOOL_STATS_BYTES_H_

#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netlink_bytes.h"

namespace corvane::kernel::testbytes {

inline Bytes StatsHeader(int32_t index, const std::string& name) {
  return Nested(ETHTOOL_A_STATS_HEADER,
                Concat({Attr(ETHTOOL_A_HEADER_DEV_INDEX, U32(static_cast<uint32_t>(index))),
                        Attr(ETHTOOL_A_HEADER_DEV_NAME, Text(name + std::string(1, '\0')))}));
}

inline Bytes Stat(uint16_t index, uint64_t value) {
  return Nested(ETHTOOL_A_STATS_GRP_STAT, Attr(index, U64(value)));
}

inline Bytes Bucket(uint16_t type, uint32_t low, uint32_t high, uint64_t value) {
  return Nested(type, Concat({Attr(ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, U32(low)),
                              Attr(ETHTOOL_A_STATS_GRP_HIST_BKT_HI, U32(high)),
                              Attr(ETHTOOL_A_STATS_GRP_HIST_VAL, U64(value))}));
}

// A group: its ID, the string set the kernel names with it, then `content`.
inline Bytes Group(uint32_t id, const Bytes& content = {}) {
  const uint32_t stringSets[] = {ETH_SS_STATS_ETH_PHY, ETH_SS_STATS_ETH_MAC, ETH_SS_STATS_ETH_CTRL,
                                 ETH_SS_STATS_RMON};
  return Nested(
      ETHTOOL_A_STATS_GRP,
      Concat({Attr(ETHTOOL_A_STATS_GRP_ID, U32(id)),
              Attr(ETHTOOL_A_STATS_GRP_SS_ID, U32(id < 4 ? stringSets[id] : 0)), content}));
}

// What a driver that sets nothing gets: the four groups, empty.
inline Bytes EmptyStats(int32_t index, const std::string& name) {
  return GenlBytes(
      ETHTOOL_MSG_STATS_GET_REPLY, 1,
      Concat({StatsHeader(index, name), Group(ETHTOOL_STATS_ETH_PHY), Group(ETHTOOL_STATS_ETH_MAC),
              Group(ETHTOOL_STATS_ETH_CTRL), Group(ETHTOOL_STATS_RMON)}));
}

// A driver that sets some of every group, and RMON histograms both ways.
inline Bytes FullStats(int32_t index, const std::string& name) {
  return GenlBytes(
      ETHTOOL_MSG_STATS_GET_REPLY, 1,
      Concat(
          {StatsHeader(index, name),
           Group(ETHTOOL_STATS_ETH_PHY, Stat(ETHTOOL_A_STATS_ETH_PHY_5_SYM_ERR, 3)),
           Group(ETHTOOL_STATS_ETH_MAC, Concat({Stat(ETHTOOL_A_STATS_ETH_MAC_2_TX_PKT, 1000),
                                                Stat(ETHTOOL_A_STATS_ETH_MAC_6_FCS_ERR, 2),
                                                Stat(ETHTOOL_A_STATS_ETH_MAC_12_TX_INT_ERR, 1),
                                                Stat(ETHTOOL_A_STATS_ETH_MAC_25_TOO_LONG_ERR, 4)})),
           Group(ETHTOOL_STATS_ETH_CTRL, Stat(ETHTOOL_A_STATS_ETH_CTRL_3_TX, 5)),
           Group(ETHTOOL_STATS_RMON, Concat({Stat(ETHTOOL_A_STATS_RMON_UNDERSIZE, 6),
                                             Stat(ETHTOOL_A_STATS_RMON_JABBER, 7),
                                             Bucket(ETHTOOL_A_STATS_GRP_HIST_RX, 0, 64, 10),
                                             Bucket(ETHTOOL_A_STATS_GRP_HIST_RX, 65, 127, 11),
                                             Bucket(ETHTOOL_A_STATS_GRP_HIST_RX, 1024, 0, 12),
                                             Bucket(ETHTOOL_A_STATS_GRP_HIST_TX, 0, 64, 20)}))}));
}

}  // namespace corvane::kernel::testbytes

#endif  // CORVANE_TESTS_UNIT_KERNEL_ETHTOOL_STATS_BYTES_H_
