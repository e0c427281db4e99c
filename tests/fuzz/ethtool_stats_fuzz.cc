// The driver's replies to SIOCETHTOOL and the standard statistics of ethtool
// netlink into their decoders. The first byte picks the decoder: 0 driver
// information, 1 string set information, 2 statistic names, 3 statistic
// values, 4 one ETHTOOL_MSG_STATS_GET_REPLY payload, 5 a datagram of such
// messages. Seeds: the kernel's replies for veth, tun, tap and loopback
// devices, and a reply with every group set. No input may crash, read past
// its buffer or loop without end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/ethtool_stats.h"
#include "kernel/ethtool_stats_std.h"
#include "kernel/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  std::vector<uint64_t> values;
  switch (data[0] % 6) {
    case 0:
      (void)DecodeDriverInfo(input);
      break;
    case 1:
      (void)DecodeStatCount(input);
      break;
    case 2:
      (void)DecodeStatNames(input);
      break;
    case 3:
      (void)DecodeStatValues(input, &values);
      break;
    case 4:
      if (auto stats = DecodeStandardStats(input)) {
        for (const StandardStatGroup& g : stats->groups) {
          for (const StandardStat& s : g.stats) (void)StandardStatName(g.id, s.index);
        }
      }
      break;
    default: {
      const uint32_t seq = input.size() >= kNetlinkHeaderLen ? LoadU32(input, 8) : 0;
      ReplyStream stream(seq, 0);
      (void)stream.Add(input, [](const NetlinkMessageView& m) -> corvane::util::Result<void> {
        (void)DecodeStandardStats(m.data);
        return {};
      });
    }
  }
  return 0;
}
