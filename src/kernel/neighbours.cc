/*
 * Asks the kernel for its neighbour table and reduces each neighbour message to the fixed fields
 * of its ndmsg. DumpNeighbours sends the request and hands the collected reply to
 * DecodeNeighMessages, which runs DecodeNeighMessage on the messages of the right type. An error
 * at any step becomes the result of the whole dump, with no partial list.
 */
#include "kernel/neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "util/error.h"

namespace corvane::kernel {

namespace {
constexpr size_t kNdMsgLen = 12;
constexpr auto kNeighbourRules = MakeAttrRules<NDA_UNSPEC>({});
}  // namespace

// No attribute is read: the walk only checks that they are well formed.
const AttrPolicy kNeighbourAttributePolicy{"neighbour", kNeighbourRules};

util::Result<NeighMessage> DecodeNeighMessage(std::span<const uint8_t> payload) {
  if (payload.size() < kNdMsgLen) {
    return util::Error("rtnetlink NeighMessage is invalid or too short");
  }
  NeighMessage neigh;
  neigh.family = payload[0];
  // Padding follows the one-byte family, so the index starts at byte 4.
  neigh.ifindex = static_cast<int32_t>(LoadU32(payload, 4));
  neigh.state = LoadU16(payload, 8);
  neigh.flags = payload[10];
  neigh.type = payload[11];
  AttributeSlots<kNeighbourRules.size()> attrs;
  ParseAttributes(payload.subspan(kNdMsgLen), kNeighbourAttributePolicy, &attrs);
  if (!attrs.Clean()) {
    return util::Error("rtnetlink NeighMessage has an invalid attribute");
  }
  return neigh;
}

util::Result<std::vector<NeighMessage>> DecodeNeighMessages(
    std::span<const NetlinkMessage> messages) {
  std::vector<NeighMessage> neighbours;
  // An upper bound: skipped messages leave room unused, and the vector never reallocates in the
  // loop.
  neighbours.reserve(messages.size());
  for (const NetlinkMessage& m : messages) {
    // RTM_NEWNEIGH, RTM_DELNEIGH and RTM_GETNEIGH are consecutive (28 to 30), so a range test
    // covers them.
    if (m.type < RTM_NEWNEIGH || m.type > RTM_GETNEIGH) continue;
    auto neigh = DecodeNeighMessage(m.data);
    if (!neigh) return neigh.error();
    neighbours.push_back(*neigh);
  }
  return neighbours;
}

util::Result<std::vector<NeighMessage>> DumpNeighbours(RtnlConn& conn) {
  const ndmsg request{};
  auto replies =
      conn.Execute(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP,
                   std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  if (!replies) return replies.error();
  return DecodeNeighMessages(*replies);
}

}  // namespace corvane::kernel
