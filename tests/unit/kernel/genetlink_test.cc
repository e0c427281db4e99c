/*
 * Checks generic netlink family lookup and the link modes dump built on it. Byte builders produce
 * whole netlink messages, and NetlinkConnTestPeer makes a connection that answers with them and
 * records the requests sent. Scripted replies must carry the port ID and the sequence number of
 * the request they answer, so the tests count up from kSeq. The decoders are also tested alone on
 * payloads without the netlink header, and two tests talk to the real kernel.
 */
#include "kernel/genetlink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <string>
#include <vector>

#include "kernel/ethtool_link_modes.h"
#include "netlink_bytes.h"
#include "netlink_conn_peer.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

// The connection's starting number: the first request goes out with kSeq + 1, the second with kSeq
// + 2.
constexpr uint32_t kSeq = 1000;
constexpr uint32_t kPid = 77;
constexpr uint16_t kEthtoolId = 23;

// A family reply with more than the decoder's result needs: the nested list of operations has to
// be stepped over without upsetting the fields around it.
Bytes FamilyPayload(uint16_t id, const std::string& name) {
  return GenlBytes(CTRL_CMD_NEWFAMILY, 2,
                   Concat({Attr(CTRL_ATTR_FAMILY_NAME, Text(name + "\0"s)),
                           Attr(CTRL_ATTR_FAMILY_ID, U16(id)), Attr(CTRL_ATTR_VERSION, U32(1)),
                           Attr(CTRL_ATTR_HDRSIZE, U32(0)), Attr(CTRL_ATTR_MAXATTR, U32(10)),
                           Nested(CTRL_ATTR_OPS, Nested(1, Attr(CTRL_ATTR_OP_ID, U32(4))))}));
}

// An NLMSG_ERROR payload is a signed error number followed by the header of the refused request.
// The code is a negative errno and the cast keeps its bits: -ENOENT is -2, sent as 0xfffffffe.
Bytes ErrorReply(uint32_t seq, int32_t code) {
  Bytes echoed = Message(GENL_ID_CTRL, NLM_F_REQUEST, seq, kPid, {});
  return Message(NLMSG_ERROR, 0, seq, kPid, Concat({U32(static_cast<uint32_t>(code)), echoed}));
}

TEST(DecodeGenlFamily, FieldsAndFailures) {
  auto family = DecodeGenlFamily(FamilyPayload(kEthtoolId, "ethtool"));
  ASSERT_TRUE(family) << family.error().Text();
  EXPECT_EQ(family->id, kEthtoolId);
  EXPECT_EQ(family->name, "ethtool");
  EXPECT_EQ(family->version, 1u);
  EXPECT_EQ(family->maxAttribute, 10u);

  struct Case {
    Bytes payload;
    std::string want;
  };
  // The name without its NUL, the ID of 4 bytes instead of 2 and the 3-byte operations list, too
  // short for an attribute header, are invalid attributes. These messages have no usable ID
  // either, yet the bad attribute is what gets reported. The last case is well formed, so there
  // the missing ID is the error.
  const std::vector<Case> cases = {
      {Bytes(3, 0), "genetlink message is invalid or too short"},
      {GenlBytes(CTRL_CMD_NEWFAMILY, 2, Attr(CTRL_ATTR_FAMILY_NAME, Text("ethtool"))),
       "genetlink family message has an invalid attribute"},
      {GenlBytes(CTRL_CMD_NEWFAMILY, 2, Attr(CTRL_ATTR_FAMILY_ID, U32(23))),
       "genetlink family message has an invalid attribute"},
      {GenlBytes(CTRL_CMD_NEWFAMILY, 2, Nested(CTRL_ATTR_OPS, Bytes(3, 0))),
       "genetlink family message has an invalid attribute"},
      {GenlBytes(CTRL_CMD_NEWFAMILY, 2, Attr(CTRL_ATTR_FAMILY_NAME, Text("x\0"s))),
       "genetlink family message has no family ID"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeGenlFamily(c.payload).error().Text(), c.want);
}

TEST(GenlConn, ResolvesAFamilyWithOneRequest) {
  GenlConn conn = NetlinkConnTestPeer::Genl(
      kPid, kSeq,
      {{Message(GENL_ID_CTRL, 0, kSeq + 1, kPid, FamilyPayload(kEthtoolId, "ethtool"))}});
  auto family = conn.ResolveFamily("ethtool");
  ASSERT_TRUE(family) << family.error().Text();
  EXPECT_EQ(family->id, kEthtoolId);
  ASSERT_EQ(NetlinkConnTestPeer::Requests(conn).size(), 1u);
  // Comparing the whole message pins the sequence number, the port ID, the flags and the name sent
  // with its NUL.
  EXPECT_EQ(
      NetlinkConnTestPeer::Requests(conn)[0],
      Message(GENL_ID_CTRL, NLM_F_REQUEST, kSeq + 1, kPid,
              GenlBytes(CTRL_CMD_GETFAMILY, 1, Attr(CTRL_ATTR_FAMILY_NAME, Text("ethtool\0"s)))));
}

TEST(GenlConn, AMissingFamilyKeepsENOENT) {
  // Two requests, so two scripted replies with rising sequence numbers. Both are refusals, but
  // ENOENT alone means that the family is missing; EPERM must stay an ordinary failure.
  GenlConn conn = NetlinkConnTestPeer::Genl(
      kPid, kSeq, {{ErrorReply(kSeq + 1, -ENOENT)}, {ErrorReply(kSeq + 2, -EPERM)}});
  auto missing = conn.ResolveFamily("nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "generic netlink family \"nosuch\": netlink receive: no such file or directory");
  EXPECT_TRUE(IsMissingFamily(missing.error()));
  auto refused = conn.ResolveFamily("ethtool");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsMissingFamily(refused.error()));
}

// The real kernel: ethtool netlink is there (Linux 5.6 and later), a made-up
// family is not, and the connection serves both.
TEST(GenlConn, TheKernelsController) {
  auto conn = GenlConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  // The failing lookup comes first on purpose of the check: an error reply must leave the
  // connection in step for the next request.
  auto missing = conn->ResolveFamily("corvane-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissingFamily(missing.error())) << missing.error().Text();
  auto ethtool = conn->ResolveFamily(ETHTOOL_GENL_NAME);
  ASSERT_TRUE(ethtool) << ethtool.error().Text();
  EXPECT_EQ(ethtool->name, ETHTOOL_GENL_NAME);
  // Family IDs are used as message types, and types below GENL_MIN_ID are reserved for netlink's
  // own control messages.
  EXPECT_GE(ethtool->id, GENL_MIN_ID);
}

Bytes Header(uint32_t index, const std::string& name) {
  return Nested(ETHTOOL_A_LINKMODES_HEADER,
                Concat({Attr(ETHTOOL_A_HEADER_DEV_INDEX, U32(index)),
                        Attr(ETHTOOL_A_HEADER_DEV_NAME, Text(name + "\0"s))}));
}

// A compact bitset of 3 bits, as the kernel sends ETHTOOL_A_LINKMODES_OURS.
Bytes Bitset() {
  // The value 5 sets bits 0 and 2, the mask 7 covers bits 0 to 2, and 3 bits fit in one 32-bit
  // word each.
  return Concat({Attr(ETHTOOL_A_BITSET_SIZE, U32(3)), Attr(ETHTOOL_A_BITSET_VALUE, U32(5)),
                 Attr(ETHTOOL_A_BITSET_MASK, U32(7))});
}

// A full reply as for a device with link settings. Autonegotiation, the mode bitset and the
// master/slave fields surround speed and duplex, so the decoder has to pick these two out by type.
Bytes LinkModesPayload(uint32_t index, const std::string& name, uint32_t speed, uint8_t duplex) {
  return GenlBytes(ETHTOOL_MSG_LINKMODES_GET_REPLY, 1,
                   Concat({Header(index, name), Attr(ETHTOOL_A_LINKMODES_AUTONEG, U8(0)),
                           Nested(ETHTOOL_A_LINKMODES_OURS, Bitset()),
                           Attr(ETHTOOL_A_LINKMODES_SPEED, U32(speed)),
                           Attr(ETHTOOL_A_LINKMODES_DUPLEX, U8(duplex)),
                           Attr(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, U8(0)),
                           Attr(ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, U8(0))}));
}

TEST(DecodeLinkModesMessage, FieldsAndFailures) {
  auto modes = DecodeLinkModesMessage(LinkModesPayload(4, "veth0", 10000, DUPLEX_FULL));
  ASSERT_TRUE(modes) << modes.error().Text();
  EXPECT_EQ(modes->index, 4);
  EXPECT_EQ(modes->name, "veth0");
  EXPECT_EQ(modes->speed, 10000u);
  EXPECT_EQ(modes->duplex, DUPLEX_FULL);

  // With just the header in the message, speed and duplex stay unset instead of becoming 0, so a
  // caller can tell an unreported value from a reported one.
  auto bare = DecodeLinkModesMessage(GenlBytes(ETHTOOL_MSG_LINKMODES_GET_REPLY, 1, Header(9, "x")));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->speed);
  EXPECT_FALSE(bare->duplex);

  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  const std::string invalid = "ethtool LinkModesMessage has an invalid attribute";
  // Nested levels are checked as strictly as the top one. RawAttr(12, ...) claims 12 bytes but
  // holds 8, the 4-byte attribute header and a u32, so it runs past the device header around it. A
  // bitset size of 2 bytes fails the message too, although speed and duplex don't depend on it. A
  // valid speed without a device header is still an error, as the entry could not be assigned to a
  // device.
  const std::vector<Case> cases = {
      {"no genlmsghdr", Bytes(2, 0), "ethtool LinkModesMessage is invalid or too short"},
      {"speed of 2 bytes",
       GenlBytes(4, 1, Concat({Header(1, "a"), Attr(ETHTOOL_A_LINKMODES_SPEED, U16(1))})), invalid},
      {"duplex of 4 bytes",
       GenlBytes(4, 1, Concat({Header(1, "a"), Attr(ETHTOOL_A_LINKMODES_DUPLEX, U32(1))})),
       invalid},
      {"device name without its NUL",
       GenlBytes(4, 1,
                 Nested(ETHTOOL_A_LINKMODES_HEADER,
                        Concat({Attr(ETHTOOL_A_HEADER_DEV_INDEX, U32(1)),
                                Attr(ETHTOOL_A_HEADER_DEV_NAME, Text("abc"))}))),
       invalid},
      {"header attribute past the header",
       GenlBytes(
           4, 1,
           Nested(ETHTOOL_A_LINKMODES_HEADER, RawAttr(12, ETHTOOL_A_HEADER_DEV_INDEX, U32(1)))),
       invalid},
      {"bitset size of 2 bytes",
       GenlBytes(4, 1,
                 Concat({Header(1, "a"),
                         Nested(ETHTOOL_A_LINKMODES_OURS, Attr(ETHTOOL_A_BITSET_SIZE, U16(3)))})),
       invalid},
      {"a short tail", GenlBytes(4, 1, Concat({Header(1, "a"), Bytes(2, 0)})), invalid},
      {"no header", GenlBytes(4, 1, Attr(ETHTOOL_A_LINKMODES_SPEED, U32(1))),
       "ethtool LinkModesMessage has no device index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeLinkModesMessage(c.payload).error().Text(), c.want);
  }
}

// Given ready-made so that DumpLinkModes has no family to resolve; its dump request is then the
// first on the connection and carries kSeq + 1.
const GenlFamily kEthtool{ETHTOOL_GENL_NAME, kEthtoolId, 1, 0, 10};

// One entry of a dump: NLM_F_MULTI says that more messages follow until NLMSG_DONE. The device is
// named after its index, for example d3.
Bytes ModesMessage(uint32_t seq, uint32_t index, uint32_t speed, uint8_t duplex) {
  return Message(kEthtoolId, NLM_F_MULTI, seq, kPid,
                 LinkModesPayload(index, fmt::format("d{}", index), speed, duplex));
}

// Ends a dump. The payload is a signed code: 0 after a complete dump, a negative errno if the
// kernel broke off, so the end of a dump is not by itself a success.
Bytes DoneWith(uint32_t seq, int32_t code) {
  return Message(NLMSG_DONE, NLM_F_MULTI, seq, kPid, U32(static_cast<uint32_t>(code)));
}

TEST(DumpLinkModes, AsksForCompactBitsetsAndSortsByIndex) {
  const uint32_t seq = kSeq + 1;
  // Devices that answer EOPNOTSUPP (index 1 here) are simply not in the dump.
  GenlConn conn =
      NetlinkConnTestPeer::Genl(kPid, kSeq,
                                {{Concat({ModesMessage(seq, 3, 1000, DUPLEX_HALF),
                                          ModesMessage(seq, 2, SPEED_UNKNOWN, DUPLEX_UNKNOWN)}),
                                  DoneWith(seq, 0)}});
  // The entries arrive as 3, then 2, and the result must start with 2. The device with unknown
  // speed and duplex is kept, which makes two links.
  const LinkModesDump dump = DumpLinkModes(conn, kEthtool);
  EXPECT_FALSE(dump.failure);
  ASSERT_EQ(dump.links.size(), 2u);
  EXPECT_EQ(dump.links[0].index, 2);
  // Ends the test on a null result, as the next line dereferences it.
  ASSERT_NE(dump.Find(3), nullptr);
  EXPECT_EQ(dump.Find(3)->speed, 1000u);
  EXPECT_EQ(dump.Find(1), nullptr);

  ASSERT_EQ(NetlinkConnTestPeer::Requests(conn).size(), 1u);
  // The header names no device, so together with NLM_F_DUMP the request covers all devices; its
  // one attribute is the flag for compact bitsets.
  const Bytes header = Nested(ETHTOOL_A_LINKMODES_HEADER,
                              Attr(ETHTOOL_A_HEADER_FLAGS, U32(ETHTOOL_FLAG_COMPACT_BITSETS)));
  EXPECT_EQ(NetlinkConnTestPeer::Requests(conn)[0],
            Message(kEthtoolId, NLM_F_REQUEST | NLM_F_DUMP, seq, kPid,
                    GenlBytes(ETHTOOL_MSG_LINKMODES_GET, 1, header)));
}

// Any per-device failure but EOPNOTSUPP ends the kernel's dump with it: what
// came before is kept beside the failure.
TEST(DumpLinkModes, AFailureMidDumpKeepsWhatCameBefore) {
  const uint32_t seq = kSeq + 1;
  GenlConn conn =
      NetlinkConnTestPeer::Genl(kPid, kSeq,
                                {{ModesMessage(seq, 1, 10, DUPLEX_FULL),
                                  ModesMessage(seq, 2, 100, DUPLEX_FULL), DoneWith(seq, -ENODEV)}});
  const LinkModesDump dump = DumpLinkModes(conn, kEthtool);
  ASSERT_TRUE(dump.failure);
  EXPECT_EQ(dump.failure->Text(), "netlink receive: no such device");
  EXPECT_TRUE(dump.failure->Is(std::errc::no_such_device));
  // A device that goes away during the dump says nothing about the family, so the two outcomes are
  // kept apart.
  EXPECT_FALSE(dump.familyMissing);
  ASSERT_EQ(dump.links.size(), 2u);
  EXPECT_EQ(dump.links[1].speed, 100u);

  // A malformed entry fails the dump the same way.
  GenlConn broken = NetlinkConnTestPeer::Genl(
      kPid, kSeq,
      {{Concat({ModesMessage(seq, 1, 10, DUPLEX_FULL),
                Message(kEthtoolId, NLM_F_MULTI, seq, kPid, GenlBytes(4, 1, Bytes(2, 0)))}),
        DoneWith(seq, 0)}});
  // The kernel's own end code is 0 here, so the failure comes from decoding the second entry,
  // whose 2 bytes can't hold an attribute header. The first entry, from the same buffer, is kept.
  const LinkModesDump cut = DumpLinkModes(broken, kEthtool);
  ASSERT_TRUE(cut.failure);
  EXPECT_EQ(cut.failure->Text(), "ethtool LinkModesMessage has an invalid attribute");
  EXPECT_EQ(cut.links.size(), 1u);
}

// The real kernel in this namespace: lo answers EOPNOTSUPP and is left out.
TEST(DumpLinkModes, TheKernelsDumpEnds) {
  const LinkModesDump dump = DumpLinkModes();
  ASSERT_FALSE(dump.failure) << dump.failure->Text();
  EXPECT_FALSE(dump.familyMissing);
  // Loopback has index 1 in every network namespace. Other devices may be in the dump, so the test
  // asks for this index and not for an empty list.
  EXPECT_EQ(dump.Find(1), nullptr);
}

}  // namespace
}  // namespace corvane::kernel
