/*
 * Checks how rtnetlink messages about queueing disciplines are decoded, how their handles are
 * printed and how a dump delivers them. Payloads, captured from a kernel or built by the helpers
 * of qdisc_bytes.h, go through DecodeQdiscMessage, which yields a header, a kind and optional
 * statistics. The dump tests first run DumpQdiscs against a connection with scripted replies,
 * where the request it sent can be inspected as well. The last test joins both halves on a live
 * netlink socket, so it needs a kernel that answers.
 */
#include "kernel/qdisc.h"

#include <gtest/gtest.h>
#include <linux/gen_stats.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <string>
#include <utility>
#include <vector>

#include "netlink_bytes.h"
#include "netlink_conn_peer.h"
#include "qdisc_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

// The scripted connection starts from this number and its first request goes out as kSeq + 1, so
// the prepared replies must carry 701 to match.
constexpr uint32_t kSeq = 700;
constexpr uint32_t kPid = 11;

TEST(QdiscText, HandlesAndParentsAsTcPrintsThem) {
  // The major is the upper 16 bits, printed in hex: 0x00100000 has major 0x0010 and gives "10:",
  // not "16:".
  const std::vector<std::pair<uint32_t, std::string>> handles = {
      {0x00010000, "1:"},    {0x00000000, "0:"},  {0xffff0000, "ffff:"},
      {0x80010000, "8001:"}, {0x00100000, "10:"}, {0x0001abcd, "1:"},  // a minor is not printed
  };
  for (const auto& [handle, want] : handles) {
    EXPECT_EQ(FormatQdiscHandle(handle).View(), want) << std::hex << handle;
  }
  // TC_H_ROOT is 0xffffffff and has to be recognised before the split into halves, or it would
  // print as "ffff:ffff"; one less is an ordinary id again. A zero half is left blank, as in "1:"
  // and ":5", but zero as a whole is "none", whereas a zero handle prints "0:".
  const std::vector<std::pair<uint32_t, std::string>> parents = {
      {TC_H_ROOT, "root"}, {TC_H_INGRESS, "ffff:fff1"},   {TC_H_UNSPEC, "none"},
      {0x00010001, "1:1"}, {0x0001000a, "1:a"},           {0x00010000, "1:"},
      {0x00000005, ":5"},  {0xffffffff - 1, "ffff:fffe"}, {0x12340010, "1234:10"},
  };
  for (const auto& [parent, want] : parents) {
    EXPECT_EQ(FormatTcClassId(parent).View(), want) << std::hex << parent;
  }
}

// A tbf discipline that dropped packets, as Linux 7.3 sent it: TCA_OPTIONS,
// TCA_STATS2 (basic, rate estimate, queue) and TCA_STATS.
const Bytes kRealTbf = {
    0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0xff, 0xff, 0xff, 0xff,
    0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x74, 0x62, 0x66, 0x00, 0x2c, 0x00, 0x02, 0x00,
    0x28, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb8, 0x0b, 0x00, 0x00,
    0x40, 0x78, 0x7d, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x30, 0x00, 0x07, 0x00, 0x14, 0x00, 0x01, 0x00, 0x62, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x00, 0x00, 0x00,
    0x2c, 0x00, 0x03, 0x00, 0x62, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
    0x24, 0x00, 0x00, 0x00, 0x3a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// An empty argument means the kernel did not send the figure, which is not the same as a sent 0.
// The values fill QdiscStats by position, so this order has to follow its fields. It differs from
// the order of Queue(): Queue(2, 300, 4, 5, 6) is expected here as 4, 5, 6, 2, 300 after bytes and
// packets.
QdiscStats Stats(std::optional<uint64_t> bytes, std::optional<uint64_t> packets,
                 std::optional<uint32_t> drops, std::optional<uint32_t> requeues,
                 std::optional<uint32_t> overlimits, std::optional<uint32_t> qlen,
                 std::optional<uint32_t> backlog) {
  return {bytes, packets, drops, requeues, overlimits, qlen, backlog};
}

TEST(DecodeQdiscMessage, StatisticsFromEachAttributeTheKernelSends) {
  const Bytes kind = Kind("pfifo");
  struct Case {
    const char* name;
    Bytes payload;
    QdiscStats want;
  };
  // In the captured reply 62 10 is 0x1062, so 4194 bytes, 0x24 is 36 drops and 0x3a is 58
  // overlimits. It repeats the same totals in TCA_STATS, so it cannot show which attribute wins;
  // the gaps case does, with 100 bytes against 900. In the last case the queue block has 24 bytes
  // of 0x01, so each of its five counters reads 0x01010101 and the four bytes beyond them are
  // ignored.
  const std::vector<Case> cases = {
      {"a real reply", kRealTbf, Stats(4194, 9, 36, 0, 58, 0, 0)},
      {"TCA_STATS2",
       TcMsg(3, 0x100000, 0x10010,
             Concat({kind, Attr(TCA_STATS2, Concat({Basic(5000, 7), Queue(2, 300, 4, 5, 6)}))})),
       Stats(5000, 7, 4, 5, 6, 2, 300)},
      // Past 2^32 - 1 packets the basic count stays there and TCA_STATS_PKT64
      // follows with the whole count.
      {"TCA_STATS_PKT64",
       TcMsg(3, 0x100000, 0x10010,
             Concat({kind, Attr(TCA_STATS2,
                                Concat({Basic(1ull << 40, 0xffffffff), Attr(TCA_STATS_PAD, {}),
                                        Attr(TCA_STATS_PKT64, U64(0x100000005ull)),
                                        Queue(0, 0, 0xffffffff, 0, 0)}))})),
       Stats(1ull << 40, 0x100000005ull, 0xffffffff, 0, 0, 0, 0)},
      // A 32-bit kernel's struct gnet_stats_basic has no padding.
      {"a 12-byte basic",
       TcMsg(3, 0, TC_H_ROOT,
             Concat({kind, Attr(TCA_STATS2, Attr(TCA_STATS_BASIC, Concat({U64(10), U32(1)})))})),
       Stats(10, 1, {}, {}, {}, {}, {})},
      // Without TCA_STATS2 everything but the requeues comes from TCA_STATS.
      {"TCA_STATS only", TcMsg(3, 0, TC_H_ROOT, Concat({kind, OldStats(900, 8, 7, 6, 5, 4)})),
       Stats(900, 8, 7, {}, 6, 5, 4)},
      // TCA_STATS fills what TCA_STATS2 leaves out, and no more.
      {"the gaps of TCA_STATS2",
       TcMsg(3, 0, TC_H_ROOT,
             Concat({kind, Attr(TCA_STATS2, Basic(100, 2)), OldStats(900, 8, 7, 6, 5, 4)})),
       Stats(100, 2, 7, {}, 6, 5, 4)},
      {"no statistics", TcMsg(3, 0, TC_H_ROOT, kind), Stats({}, {}, {}, {}, {}, {}, {})},
      // Newer attributes and larger structures than ours are let through.
      {"newer kernels",
       TcMsg(3, 0, TC_H_ROOT,
             Concat({kind, Attr(TCA_EXT_WARN_MSG + 5, U32(1)),
                     Attr(TCA_STATS2, Concat({Basic(1, 1), Attr(TCA_STATS_MAX + 3, U64(1)),
                                              Attr(TCA_STATS_QUEUE, Bytes(24, 1))}))})),
       Stats(1, 1, 0x01010101, 0x01010101, 0x01010101, 0x01010101, 0x01010101)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeQdiscMessage(c.payload);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->stats, c.want);
  }
  // The header fields are in host byte order, and the capture is little-endian: the bytes 00 00 05
  // 00 give the handle 0x50000, and four bytes of ff give the root parent. The captured bytes
  // therefore decode to these values on a little-endian machine.
  auto tbf = DecodeQdiscMessage(kRealTbf);
  ASSERT_TRUE(tbf);
  EXPECT_EQ(tbf->kind, "tbf");
  EXPECT_EQ(tbf->header.ifindex, 5);
  EXPECT_EQ(tbf->header.handle, 0x50000u);
  EXPECT_EQ(tbf->header.parent, TC_H_ROOT);
}

TEST(DecodeQdiscMessage, BrokenMessagesFailWithTheirText) {
  constexpr char kShort[] = "rtnetlink QdiscMessage is invalid or too short";
  constexpr char kInvalid[] = "rtnetlink QdiscMessage has an invalid attribute";
  const Bytes kind = Kind("htb");
  // Each payload breaks one length rule. A tcmsg is 20 bytes, so 19 are too short. The TCA_OPTIONS
  // attribute claims 40 bytes but has 12 with its header. A basic block of 8 bytes has no packet
  // count, a queue block of 16 lacks the overlimits, and a tc_stats of 32 stops before the
  // backlog, which ends at 36. The long kind has 17 characters plus its NUL, too many for a
  // 16-byte kernel name. An empty kind is reported like an absent one.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(19, 0), kShort},
      {{}, kShort},
      {TcMsg(1, 0, 0, Concat({kind, RawAttr(40, TCA_OPTIONS, Bytes(8, 0))})), kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Bytes{1, 0}})), kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Attr(TCA_STATS2, Attr(TCA_STATS_BASIC, Bytes(8, 0)))})),
       kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Attr(TCA_STATS2, Attr(TCA_STATS_QUEUE, Bytes(16, 0)))})),
       kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Attr(TCA_STATS2, Attr(TCA_STATS_PKT64, U32(1)))})), kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Attr(TCA_STATS2, Bytes{5, 0, 1})})), kInvalid},
      {TcMsg(1, 0, 0, Concat({kind, Attr(TCA_STATS, Bytes(32, 0))})), kInvalid},
      {TcMsg(1, 0, 0, Attr(TCA_KIND, Text("htb"))), kInvalid},  // no NUL
      {TcMsg(1, 0, 0, Kind("a_kind_of_sixteen")), kInvalid},
      {TcMsg(1, 0, 0), "rtnetlink QdiscMessage has no kind"},
      {TcMsg(1, 0, 0, Kind("")), "rtnetlink QdiscMessage has no kind"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = DecodeQdiscMessage(cases[i].first);
    ASSERT_FALSE(got) << "case " << i;
    EXPECT_EQ(got.error().Text(), cases[i].second) << "case " << i;
  }
  // The header alone reads as long as the tcmsg is whole.
  auto header = DecodeQdiscHeader(TcMsg(4, 0x10000, TC_H_ROOT, Bytes{1, 0}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->ifindex, 4);
  EXPECT_FALSE(DecodeQdiscHeader(Bytes(19, 0)));
}

Bytes QdiscMessageBytes(uint32_t seq, const Bytes& payload) {
  return Message(RTM_NEWQDISC, NLM_F_MULTI, seq, kPid, payload);
}

// The payload is the dump's 32-bit status; 0 ends it without an error.
Bytes Done(uint32_t seq) { return Message(NLMSG_DONE, NLM_F_MULTI, seq, kPid, U32(0)); }

TEST(DumpQdiscs, AsksForTheVisibleDisciplinesAndHandsOutEachPayload) {
  const uint32_t seq = kSeq + 1;
  const Bytes a = Qdisc(1, 0, TC_H_ROOT, "noqueue", 0, 0, 0);
  const Bytes b = Qdisc(2, 0x10000, TC_H_ROOT, "mq", 10, 1, 0);
  // The outer list holds one reply for each request and the inner one its datagrams. The
  // RTM_NEWTCLASS message in the first datagram belongs to the same reply but is no discipline, so
  // the handler must not see it.
  RtnlConn conn = NetlinkConnTestPeer::Rtnl(
      kPid, kSeq,
      {{Concat({QdiscMessageBytes(seq, a),
                Message(RTM_NEWTCLASS, NLM_F_MULTI, seq, kPid, TcMsg(2, 0, 0))}),
        Concat({QdiscMessageBytes(seq, b), Done(seq)})}});
  std::vector<Bytes> got;
  auto dumped = DumpQdiscs(conn, [&](std::span<const uint8_t> payload) -> util::Result<void> {
    // The span owns nothing, so the bytes are copied for the comparison after the dump.
    got.emplace_back(payload.begin(), payload.end());
    return {};
  });
  ASSERT_TRUE(dumped) << dumped.error().Text();
  EXPECT_EQ(got, (std::vector<Bytes>{a, b}));

  // One plain dump request: a zeroed tcmsg and no TCA_DUMP_INVISIBLE.
  ASSERT_EQ(NetlinkConnTestPeer::Requests(conn).size(), 1u);
  const Bytes& request = NetlinkConnTestPeer::Requests(conn)[0];
  // A netlink header takes 16 bytes, with the type at offset 4 and the flags at 6. The exact size
  // also proves that no attribute follows the tcmsg.
  ASSERT_EQ(request.size(), 16u + kTcMsgLen);
  EXPECT_EQ(LoadU16(request, 4), RTM_GETQDISC);
  EXPECT_EQ(LoadU16(request, 6), NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(Bytes(request.begin() + 16, request.end()), Bytes(kTcMsgLen, 0));
}

TEST(DumpQdiscs, TheHandlersFailureEndsTheDump) {
  const uint32_t seq = kSeq + 1;
  RtnlConn conn = NetlinkConnTestPeer::Rtnl(
      kPid, kSeq,
      {{Concat({QdiscMessageBytes(seq, Qdisc(1, 0, TC_H_ROOT, "noqueue", 0, 0, 0)),
                QdiscMessageBytes(seq, Qdisc(2, 0, TC_H_ROOT, "noqueue", 0, 0, 0)), Done(seq)})}});
  // Both disciplines and the DONE share one datagram, so a count of 1 shows that the failure stops
  // the walk inside a datagram, not just before the next receive. The handler's error comes back
  // with its text unchanged.
  int calls = 0;
  auto dumped = DumpQdiscs(conn, [&](std::span<const uint8_t>) -> util::Result<void> {
    ++calls;
    return util::Error("stop");
  });
  ASSERT_FALSE(dumped);
  EXPECT_EQ(dumped.error().Text(), "stop");
  EXPECT_EQ(calls, 1);
}

// The real kernel: every discipline of this process's namespace decodes.
TEST(DumpQdiscs, EveryDisciplineOfTheKernelDecodes) {
  auto conn = RtnlConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  int count = 0;
  auto dumped = DumpQdiscs(*conn, [&](std::span<const uint8_t> payload) -> util::Result<void> {
    auto m = DecodeQdiscMessage(payload);
    // Returning the decode error ends the dump, and its text then shows up in the assertion after
    // the call.
    if (!m) return m.error();
    EXPECT_FALSE(m->kind.empty());
    // These are optionals, so the check is for presence: an idle discipline with 0 bytes passes,
    // one without the figure does not.
    EXPECT_TRUE(m->stats.bytes && m->stats.packets && m->stats.drops && m->stats.qlen);
    ++count;
    return {};
  });
  ASSERT_TRUE(dumped) << dumped.error().Text();
  EXPECT_GT(count, 0);  // lo has one at least
}

}  // namespace
}  // namespace corvane::kernel
