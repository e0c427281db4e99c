/*
 * Decodes a discipline's message in stages: the header at fixed offsets, one walk of the
 * attributes against the rule tables, then the statistics. The rules hold the minimum lengths, and
 * the loads in DecodeStats rely on them instead of checking sizes again, so a rule's length and
 * the offsets read under it must change together. DumpQdiscs decodes nothing itself; it passes raw
 * payloads on, so that its handler can choose between the header alone and the whole message.
 */
#include "kernel/qdisc.h"

#include <linux/gen_stats.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <charconv>
#include <cstring>

#include "util/error.h"

namespace corvane::kernel {
namespace {

// The leading fields that every kernel's structures have: struct
// gnet_stats_basic is 16 bytes on 64-bit machines, 12 on 32-bit ones, and
// struct tc_stats 40 or 36.
constexpr uint16_t kBasicLen = 12;
// Five 32-bit counters, the last one read at offset 16: 16 + 4 = 20.
constexpr uint16_t kQueueLen = 20;
// Ends after backlog, the last field read, at offset 32: 32 + 4 = 36. The 40-byte form only adds
// padding.
constexpr uint16_t kTcStatsLen = 36;
// A discipline's kind is at most IFNAMSIZ bytes with its NUL.
constexpr uint16_t kMaxKindLen = 15;

constexpr auto kStatsRules = MakeAttrRules<TCA_STATS_MAX>({
    {TCA_STATS_BASIC, AttrKind::kBinary, kBasicLen},
    {TCA_STATS_QUEUE, AttrKind::kBinary, kQueueLen},
    {TCA_STATS_PKT64, AttrKind::kU64},
});

}  // namespace

// Stands outside the unnamed namespace because the header declares it extern.
const AttrPolicy kQdiscStatsAttributePolicy{"qdisc statistics", kStatsRules};

namespace {

// The nested policy makes the walk of the message check the contents of TCA_STATS2 as well, so a
// counter block that is too short fails the message before DecodeStats runs.
constexpr auto kQdiscRules = MakeAttrRules<TCA_MAX>({
    {TCA_KIND, AttrKind::kNulString, 0, kMaxKindLen},
    {TCA_STATS, AttrKind::kBinary, kTcStatsLen},
    {TCA_STATS2, AttrKind::kNested, 0, 0, &kQdiscStatsAttributePolicy},
});

constexpr std::string_view kTooShort = "rtnetlink QdiscMessage is invalid or too short";

// The statistics of TCA_STATS2, with the gaps filled from TCA_STATS where
// the message has it.
QdiscStats DecodeStats(const AttributeTable& attrs) {
  QdiscStats s;
  if (attrs.Has(TCA_STATS2)) {
    AttributeSlots<kStatsRules.size()> stats;
    // Checked already, with the parent's rules.
    ParseAttributes(attrs.Bytes(TCA_STATS2), kQdiscStatsAttributePolicy, &stats);
    if (const std::span<const uint8_t> basic = stats.Bytes(TCA_STATS_BASIC); !basic.empty()) {
      s.bytes = LoadU64(basic, 0);
      // The 64-bit count wins when present, as a count such as 5000000000 does not fit the 32-bit
      // field at offset 8.
      s.packets = stats.U64(TCA_STATS_PKT64).value_or(LoadU32(basic, 8));
    }
    if (const std::span<const uint8_t> queue = stats.Bytes(TCA_STATS_QUEUE); !queue.empty()) {
      s.qlen = LoadU32(queue, 0);
      s.backlog = LoadU32(queue, 4);
      s.drops = LoadU32(queue, 8);
      s.requeues = LoadU32(queue, 12);
      s.overlimits = LoadU32(queue, 16);
    }
  }
  // The gaps are filled by group, with bytes standing for the basic counters and drops for the
  // queue's. The tests ask whether a value is present, so a zero from TCA_STATS2 is kept and not
  // replaced.
  if (const std::span<const uint8_t> old = attrs.Bytes(TCA_STATS); !old.empty()) {
    // struct tc_stats: bytes, packets, drops, overlimits, bps, pps, qlen, backlog.
    if (!s.bytes) {
      s.bytes = LoadU64(old, 0);
      s.packets = LoadU32(old, 8);
    }
    if (!s.drops) {
      // The order differs from the queue block's: drops and overlimits come first, and qlen and
      // backlog follow the two rates at 20 and 24. Requeues stay absent.
      s.drops = LoadU32(old, 12);
      s.overlimits = LoadU32(old, 16);
      s.qlen = LoadU32(old, 28);
      s.backlog = LoadU32(old, 32);
    }
  }
  return s;
}

// Does not check for room: callers must stay within the 12 bytes. The longest text built here,
// "ffff:ffff", takes 9.
void Append(TcIdText& t, std::string_view text) {
  std::memcpy(t.bytes.data() + t.size, text.data(), text.size());
  t.size = static_cast<uint8_t>(t.size + text.size());
}

// Writes lower-case digits without a prefix or leading zeros; the pointer to_chars returns gives
// the new size.
void AppendHex(TcIdText& t, uint32_t v) {
  char* const begin = t.bytes.data();
  t.size = static_cast<uint8_t>(std::to_chars(begin + t.size, begin + t.bytes.size(), v, 16).ptr -
                                begin);
}

}  // namespace

const AttrPolicy kQdiscAttributePolicy{"qdisc", kQdiscRules};

util::Result<QdiscHeader> DecodeQdiscHeader(std::span<const uint8_t> payload) {
  // Must come before the loads below, which reach byte 16, and before the attributes are cut off
  // at kTcMsgLen.
  if (payload.size() < kTcMsgLen) return util::Error(std::string(kTooShort));
  QdiscHeader h;
  h.ifindex = static_cast<int32_t>(LoadU32(payload, 4));
  h.handle = LoadU32(payload, 8);
  h.parent = LoadU32(payload, 12);
  return h;
}

util::Result<QdiscMessage> DecodeQdiscMessage(std::span<const uint8_t> payload) {
  auto header = DecodeQdiscHeader(payload);
  if (!header) return header.error();
  AttributeSlots<kQdiscRules.size()> attrs;
  ParseAttributes(payload.subspan(kTcMsgLen), kQdiscAttributePolicy, &attrs);
  // Everything read from `attrs` after this line counts on its sizes having passed the rules.
  if (!attrs.Clean()) return util::Error("rtnetlink QdiscMessage has an invalid attribute");
  QdiscMessage m;
  m.header = *header;
  const std::optional<std::string_view> kind = attrs.String(TCA_KIND);
  if (!kind || kind->empty()) return util::Error("rtnetlink QdiscMessage has no kind");
  m.kind = *kind;
  m.stats = DecodeStats(attrs);
  return m;
}

TcIdText FormatQdiscHandle(uint32_t handle) {
  TcIdText t;
  // 0x80010000 gives "8001:"; the shift leaves at most four digits, and the minor is not shown.
  AppendHex(t, TC_H_MAJ(handle) >> 16);
  Append(t, ":");
  return t;
}

TcIdText FormatTcClassId(uint32_t id) {
  TcIdText t;
  const uint32_t major = TC_H_MAJ(id) >> 16;
  const uint32_t minor = TC_H_MIN(id);
  // The two special ids are tested first, since the general form would print them as "ffff:ffff"
  // and ":". Otherwise 0x00010010 gives "1:10", 0x00010000 "1:" and 0x00000003 ":3".
  if (id == TC_H_ROOT) {
    Append(t, "root");
  } else if (id == TC_H_UNSPEC) {
    Append(t, "none");
  } else {
    if (major != 0) AppendHex(t, major);
    Append(t, ":");
    if (minor != 0) AppendHex(t, minor);
  }
  return t;
}

util::Result<void> DumpQdiscs(RtnlConn& conn, const QdiscPayloadHandler& take) {
  // All zero, so the interface index names no single device and the dump covers all of them.
  const tcmsg request{};
  const std::span body(reinterpret_cast<const uint8_t*>(&request), sizeof request);
  auto summary = conn.Stream(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, body,
                             [&](const NetlinkMessageView& m) -> util::Result<void> {
                               // An empty result counts as success, so a message of another type
                               // is passed over and the dump goes on.
                               if (m.type != RTM_NEWQDISC) return {};
                               return take(m.data);
                             });
  if (!summary) return summary.error();
  return {};
}

}  // namespace corvane::kernel
