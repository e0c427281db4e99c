// Neighbour messages of rtnetlink (RTM_NEWNEIGH): decoding and the dump of the
// kernel's neighbour table, every address family.
//
// A message shorter than its 12-byte ndmsg fails with "rtnetlink NeighMessage is
// invalid or too short"; one whose attributes do not walk cleanly (a tail of 1
// to 3 bytes, a length below 4 or past the end) with "rtnetlink NeighMessage has
// an invalid attribute". The attributes themselves are not used.
//
// Thread-safety: pure functions; DumpNeighbours uses only the connection given.
#ifndef CORVANE_KERNEL_NEIGHBOURS_H_
#define CORVANE_KERNEL_NEIGHBOURS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

struct NeighMessage {
  uint8_t family = 0;
  int32_t ifindex = 0;
  uint16_t state = 0;  // NUD_* bits
  uint8_t flags = 0;
  uint8_t type = 0;
};

// The rules of the neighbour attribute space.
extern const AttrPolicy kNeighbourAttributePolicy;

// Decodes the payload of one neighbour message.
util::Result<NeighMessage> DecodeNeighMessage(std::span<const uint8_t> payload);

// Decodes the neighbour messages (RTM_NEWNEIGH to RTM_GETNEIGH) of a reply, in
// order, skipping the other message types.
util::Result<std::vector<NeighMessage>> DecodeNeighMessages(
    std::span<const NetlinkMessage> messages);

// Dumps the neighbour table (a zeroed ndmsg: every family) over `conn`.
util::Result<std::vector<NeighMessage>> DumpNeighbours(RtnlConn& conn);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_NEIGHBOURS_H_
