// Link messages of rtnetlink (RTM_NEWLINK): decoding from bytes, the link dump
// and the look-up of one link by its interface index.
//
// DecodeLinkMessage takes the payload after the netlink header: a 16-byte
// ifinfomsg and its attributes. Of these it keeps the name (IFLA_IFNAME, trailing
// NULs removed) and the counters of IFLA_STATS64 and IFLA_STATS (the 32-bit ones
// widened), and checks the sizes of IFLA_ADDRESS, IFLA_BROADCAST and a few
// integer attributes. Failures read "rtnetlink LinkMessage is invalid or too
// short", "invalid attribute; length too short or too large", "incorrect
// LinkMessage size, want: 92 or 96, got: N", "incorrect size, want: 184 or 192 or
// 200" and "rtnetlink LinkMessage has a wrong attribute data length"; any other
// malformed attribute quietly ends the decoding of its message.
//
// Thread-safety: pure functions; DumpLinks opens its own socket.
#ifndef CORVANE_KERNEL_LINK_MESSAGES_H_
#define CORVANE_KERNEL_LINK_MESSAGES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

// The twenty-four counters in the order of struct rtnl_link_stats64, from
// rx_packets to rx_nohandler (0 when the kernel's structure is too old for it).
inline constexpr size_t kLinkCounterCount = 24;
using LinkCounters = std::array<uint64_t, kLinkCounterCount>;

struct LinkMessage {
  uint8_t family = 0;
  uint16_t deviceType = 0;
  int32_t index = 0;
  uint32_t deviceFlags = 0;
  uint32_t change = 0;
  // False for a message that ends with its ifinfomsg.
  bool hasAttributes = false;
  std::string name;
  std::optional<LinkCounters> stats64;
  std::optional<LinkCounters> stats;  // IFLA_STATS, widened
};

// Decodes the payload of one link message.
util::Result<LinkMessage> DecodeLinkMessage(std::span<const uint8_t> payload);

// Decodes the link messages (types RTM_NEWLINK to RTM_GETLINK) of a reply,
// in order, skipping the other message types.
util::Result<std::vector<LinkMessage>> DecodeLinkMessages(std::span<const NetlinkMessage> messages);

// Dumps every link of the process's network namespace over a socket of its own.
util::Result<std::vector<LinkMessage>> DumpLinks();

// The name of the link with this index, asked over `conn`; fails unless the
// kernel answers with exactly one message that decodes as a link.
util::Result<std::string> LookUpLinkName(RtnlConn& conn, int32_t index);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_LINK_MESSAGES_H_
