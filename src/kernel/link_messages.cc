/*
 * Decodes rtnetlink link messages and runs the dumps that fetch them. A message passes through
 * DecodeHeader for its fixed part, then either DecodeLinkMessage parses and fills in the
 * attributes or DecodeLinkName stops at the name. DumpLinkMessages chooses between the two through
 * DecodeSelected and repeats a dump that the kernel interrupted. Broken attributes have two
 * outcomes: some fail the message, others leave it marked truncated with what was read before
 * them.
 */
#include "kernel/link_messages.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace corvane::kernel {

namespace {

// The size of ifinfomsg; the attributes start directly behind it.
constexpr size_t kIfInfoLen = 16;
// The sizes are whole counters: 92 / 4 = 23 and 96 / 4 = 24. The 64-bit form has 184 / 8 = 23 up
// to 200 / 8 = 25.
constexpr uint16_t kStats32Short = 92;  // before rx_nohandler
constexpr uint16_t kStats32Long = 96;
constexpr uint16_t kStats64Short = 184;  // before rx_nohandler
constexpr uint16_t kStats64Long = 200;   // with rx_otherhost_dropped
constexpr uint16_t kMaxItemId = 32;      // the kernel's MAX_PHYS_ITEM_ID_LEN

constexpr auto kLinkInfoRules = MakeAttrRules<IFLA_INFO_MAX>({
    {IFLA_INFO_KIND, AttrKind::kString},
    {IFLA_INFO_DATA, AttrKind::kNested},
    {IFLA_INFO_XSTATS, AttrKind::kBinary},
    {IFLA_INFO_SLAVE_KIND, AttrKind::kString},
    {IFLA_INFO_SLAVE_DATA, AttrKind::kNested},
});

// The integer sizes are exact: a malformed one ends the message's decoding
// quietly (see DecodeLinkMessage). The address bounds and the counter sizes
// fail the message.
constexpr auto kLinkRules = MakeAttrRules<IFLA_ALLMULTI>({
    {IFLA_ADDRESS, AttrKind::kBinary, 4, 32},
    {IFLA_BROADCAST, AttrKind::kBinary, 4, 32},
    {IFLA_IFNAME, AttrKind::kString},
    {IFLA_MTU, AttrKind::kU32},
    {IFLA_LINK, AttrKind::kU32},
    {IFLA_MASTER, AttrKind::kU32},
    {IFLA_TXQLEN, AttrKind::kU32},
    {IFLA_GROUP, AttrKind::kU32},
    {IFLA_PROMISCUITY, AttrKind::kU32},
    {IFLA_ALLMULTI, AttrKind::kU32},
    {IFLA_NUM_TX_QUEUES, AttrKind::kU32},
    {IFLA_NUM_RX_QUEUES, AttrKind::kU32},
    {IFLA_CARRIER_CHANGES, AttrKind::kU32},
    {IFLA_CARRIER_UP_COUNT, AttrKind::kU32},
    {IFLA_CARRIER_DOWN_COUNT, AttrKind::kU32},
    {IFLA_OPERSTATE, AttrKind::kU8},
    {IFLA_LINKMODE, AttrKind::kU8},
    {IFLA_CARRIER, AttrKind::kU8},
    {IFLA_PROTO_DOWN, AttrKind::kU8},
    {IFLA_IFALIAS, AttrKind::kString},
    {IFLA_PHYS_PORT_NAME, AttrKind::kString},
    {IFLA_PHYS_PORT_ID, AttrKind::kBinary, 0, kMaxItemId},
    {IFLA_PHYS_SWITCH_ID, AttrKind::kBinary, 0, kMaxItemId},
    {IFLA_LINKINFO, AttrKind::kNested, 0, 0, &kLinkInfoAttributePolicy},
    {IFLA_STATS, AttrKind::kU32Array, kStats32Short, kStats32Long},
    {IFLA_STATS64, AttrKind::kU64Array, kStats64Short, kStats64Long},
});

using LinkAttributes = AttributeSlots<kLinkRules.size()>;

// The 32-bit and 64-bit structures list their counters in the same order, so position i means the
// same in both results. A 92-byte block fills the first 23 counters and the rest stay 0.
LinkCounters Widen32(std::span<const uint8_t> data) {
  LinkCounters counters{};
  const size_t n = data.size() / sizeof(uint32_t);
  for (size_t i = 0; i < n && i < kLinkCounterCount; ++i) {
    counters[i] = LoadU32(data, i * sizeof(uint32_t));
  }
  return counters;
}

LinkCounters Read64(std::span<const uint8_t> data) {
  LinkCounters counters{};
  const size_t n = data.size() / sizeof(uint64_t);
  // The second bound drops counters beyond those LinkCounters has room for, so a longer structure
  // cannot write past the array.
  for (size_t i = 0; i < n && i < kLinkCounterCount; ++i) {
    counters[i] = LoadU64(data, i * sizeof(uint64_t));
  }
  return counters;
}

// The policy bounds these to 32 bytes.
LinkBytes CopyBytes(std::span<const uint8_t> data) {
  LinkBytes out;
  // The limit also keeps the length within what the array holds, whatever the caller passes. An
  // empty span gives size 0.
  out.size = static_cast<uint8_t>(std::min(data.size(), out.bytes.size()));
  std::copy_n(data.begin(), out.size, out.bytes.begin());
  return out;
}

// An absent attribute and an empty one both give an empty string.
std::string Text(const AttributeTable& attrs, uint16_t type) {
  return std::string(attrs.String(type).value_or(std::string_view()));
}

// The failure of a broken rule that fails the whole message; none for those
// that only end its decoding.
std::optional<util::Error> ViolationFailure(const AttrViolation& v) {
  switch (v.type) {
    case IFLA_STATS:
      return util::Error(
          fmt::format("incorrect LinkMessage size, want: 92 or 96, got: {}", v.length));
    case IFLA_STATS64:
      return util::Error("incorrect size, want: 184 or 192 or 200");
    case IFLA_ADDRESS:
    case IFLA_BROADCAST:
      return util::Error("rtnetlink LinkMessage has a wrong attribute data length");
    // An IFLA_MTU of 2 bytes ends up here: no failure is returned, and the caller keeps the
    // message as truncated.
    default:
      return std::nullopt;
  }
}

util::Result<LinkMessage> DecodeHeader(std::span<const uint8_t> payload) {
  // The loads below read up to byte 15 without a check of their own.
  if (payload.size() < kIfInfoLen) {
    return util::Error("rtnetlink LinkMessage is invalid or too short");
  }
  LinkMessage link;
  link.family = payload[0];
  // Byte 1 is padding, so the device type starts at offset 2.
  link.deviceType = LoadU16(payload, 2);
  link.index = static_cast<int32_t>(LoadU32(payload, 4));
  link.deviceFlags = LoadU32(payload, 8);
  link.change = LoadU32(payload, 12);
  link.hasAttributes = payload.size() > kIfInfoLen;
  return link;
}

// The policy checked the nest whole.
LinkInfo DecodeLinkInfo(std::span<const uint8_t> area) {
  AttributeSlots<kLinkInfoRules.size()> attrs;
  ParseAttributes(area, kLinkInfoAttributePolicy, &attrs);
  LinkInfo info;
  info.kind = Text(attrs, IFLA_INFO_KIND);
  info.slaveKind = Text(attrs, IFLA_INFO_SLAVE_KIND);
  const std::span<const uint8_t> data = attrs.Bytes(IFLA_INFO_DATA);
  // Copied, because `area` is a view into the received message and the record must not depend on
  // that buffer.
  info.data.assign(data.begin(), data.end());
  const std::span<const uint8_t> slaveData = attrs.Bytes(IFLA_INFO_SLAVE_DATA);
  info.slaveData.assign(slaveData.begin(), slaveData.end());
  return info;
}

void Fill(const AttributeTable& attrs, LinkMessage* link) {
  if (auto name = attrs.String(IFLA_IFNAME)) link->name = std::string(*name);
  // Tested with Has, so that counters that were not sent stay unset and do not look like a block
  // of zeros.
  if (attrs.Has(IFLA_STATS64)) link->stats64 = Read64(attrs.Bytes(IFLA_STATS64));
  if (attrs.Has(IFLA_STATS)) link->stats = Widen32(attrs.Bytes(IFLA_STATS));
  link->address = CopyBytes(attrs.Bytes(IFLA_ADDRESS));
  link->broadcast = CopyBytes(attrs.Bytes(IFLA_BROADCAST));
  // From here on the integers are copied as optionals, so an absent attribute overwrites nothing
  // with a made-up 0.
  link->mtu = attrs.U32(IFLA_MTU);
  link->link = attrs.U32(IFLA_LINK);
  link->master = attrs.U32(IFLA_MASTER);
  link->txQueueLen = attrs.U32(IFLA_TXQLEN);
  link->group = attrs.U32(IFLA_GROUP);
  link->promiscuity = attrs.U32(IFLA_PROMISCUITY);
  link->allmulti = attrs.U32(IFLA_ALLMULTI);
  link->numTxQueues = attrs.U32(IFLA_NUM_TX_QUEUES);
  link->numRxQueues = attrs.U32(IFLA_NUM_RX_QUEUES);
  link->carrierChanges = attrs.U32(IFLA_CARRIER_CHANGES);
  link->carrierUpCount = attrs.U32(IFLA_CARRIER_UP_COUNT);
  link->carrierDownCount = attrs.U32(IFLA_CARRIER_DOWN_COUNT);
  link->operState = attrs.U8(IFLA_OPERSTATE);
  link->linkMode = attrs.U8(IFLA_LINKMODE);
  link->carrier = attrs.U8(IFLA_CARRIER);
  link->protoDown = attrs.U8(IFLA_PROTO_DOWN);
  link->ifAlias = Text(attrs, IFLA_IFALIAS);
  link->physPortName = Text(attrs, IFLA_PHYS_PORT_NAME);
  link->physPortId = CopyBytes(attrs.Bytes(IFLA_PHYS_PORT_ID));
  link->physSwitchId = CopyBytes(attrs.Bytes(IFLA_PHYS_SWITCH_ID));
  if (attrs.Has(IFLA_LINKINFO)) link->linkInfo = DecodeLinkInfo(attrs.Bytes(IFLA_LINKINFO));
}

util::Result<LinkMessage> DecodeSelected(std::span<const uint8_t> payload,
                                         const LinkSelector& decodeInFull) {
  // An empty selector cannot be called, and it means that every link is decoded in full.
  if (!decodeInFull) return DecodeLinkMessage(payload);
  auto named = DecodeLinkName(payload);
  // When even the name cannot be read, the full decoder runs, so the failure or partial result is
  // the one a dump without a selector would give. A link without a name is offered to the selector
  // with an empty one.
  if (!named || decodeInFull(named->name)) return DecodeLinkMessage(payload);
  return named;
}

}  // namespace

const AttrPolicy kLinkInfoAttributePolicy{"link info", kLinkInfoRules};
const AttrPolicy kLinkAttributePolicy{"link", kLinkRules};

util::Result<LinkMessage> DecodeLinkMessage(std::span<const uint8_t> payload) {
  auto link = DecodeHeader(payload);
  // A message with the header alone is a valid result. It returns before the parse, with
  // hasAttributes false.
  if (!link || !link->hasAttributes) return link;

  LinkAttributes attrs;
  ParseAttributes(payload.subspan(kIfInfoLen), kLinkAttributePolicy, &attrs);
  // A short tail fails the message even when an earlier attribute would have
  // failed it with another text.
  if (attrs.End() == WalkEnd::kShortTail) {
    return util::Error("invalid attribute; length too short or too large");
  }
  if (const std::optional<AttrViolation>& v = attrs.Violation()) {
    // A violation without a failure text falls through to the truncated case below.
    if (auto failure = ViolationFailure(*v)) return *std::move(failure);
  }
  // What was decoded before a malformed attribute stays.
  link->truncated = !attrs.Clean();
  Fill(attrs, &*link);
  return link;
}

// Reads as little as it can: it returns at the first IFLA_IFNAME, so an attribute that is
// malformed behind the name goes unnoticed here, and no policy is applied.
util::Result<LinkMessage> DecodeLinkName(std::span<const uint8_t> payload) {
  auto link = DecodeHeader(payload);
  if (!link) return link;
  link->nameOnly = true;
  AttributeWalker walker(payload.subspan(kIfInfoLen));
  Attribute attr;
  while (walker.Next(&attr)) {
    if (attr.type != IFLA_IFNAME) continue;
    // The kernel sends the name with its NUL, so the 5 bytes of "eth0" lose the last one. A
    // payload of NULs alone gives an empty name.
    std::string_view name(reinterpret_cast<const char*>(attr.data.data()), attr.data.size());
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    link->name = std::string(name);
    return link;
  }
  // Reached when the walk ended without a name. A short tail fails as in DecodeLinkMessage, and
  // other damage marks the record truncated.
  if (walker.TooShort()) return util::Error("invalid attribute; length too short or too large");
  link->truncated = walker.Malformed();
  return link;
}

util::Result<std::vector<LinkMessage>> DecodeLinkMessages(
    std::span<const NetlinkMessage> messages) {
  std::vector<LinkMessage> links;
  links.reserve(messages.size());
  for (const NetlinkMessage& m : messages) {
    // The range takes in RTM_NEWLINK, RTM_DELLINK and RTM_GETLINK; other messages are skipped
    // without failure, so the result can be shorter than the input.
    if (m.type < RTM_NEWLINK || m.type > RTM_GETLINK) continue;
    auto link = DecodeLinkMessage(m.data);
    if (!link) return link.error();
    links.push_back(std::move(*link));
  }
  return links;
}

// Removes earlier records of an index that occurs again, without disturbing the order of the rest.
// For the indexes 1, 2, 1, 3 the sorted positions are 0, 2, 1, 3; position 0 is superseded by 2,
// and what remains is 2, 1, 3.
void KeepLastOfEachIndex(std::vector<LinkMessage>& links) {
  std::vector<size_t> order(links.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stability matters: records of equal index stay in order of arrival, so the last of a run is
  // the newest.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return links[a].index < links[b].index; });
  std::vector<bool> superseded(links.size(), false);
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (links[order[i]].index == links[order[i + 1]].index) superseded[order[i]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    if (superseded[i]) continue;
    // The guard avoids moving a record onto itself, which could empty its strings and vectors.
    if (kept != i) links[kept] = std::move(links[i]);
    ++kept;
  }
  links.resize(kept);
}

util::Result<LinkDump> DumpLinkMessages(RtnlConn& conn, const LinkSelector& decodeInFull,
                                        size_t expectedLinks) {
  // All zero: no address family and no index, which asks for the links of the whole namespace.
  const ifinfomsg request{};
  const std::span body(reinterpret_cast<const uint8_t*>(&request), sizeof request);
  LinkDump dump;
  dump.links.reserve(expectedLinks);
  // Holds `dump` by reference and is reused for each attempt, so `dump` has to outlive the loop.
  const MessageHandler take = [&](const NetlinkMessageView& m) -> util::Result<void> {
    if (m.type < RTM_NEWLINK || m.type > RTM_GETLINK) return {};
    auto link = DecodeSelected(m.data, decodeInFull);
    if (!link) return link.error();
    dump.links.push_back(std::move(*link));
    return {};
  };
  for (dump.attempts = 1;; ++dump.attempts) {
    // Drops what an interrupted attempt collected, so that two attempts do not mix. The reserved
    // capacity remains.
    dump.links.clear();
    auto summary = conn.Stream(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, body, take);
    if (!summary) return summary.error();
    if (!summary->interrupted) return dump;
    // Leaves before the increment, so `attempts` equals the number of dumps made. The links of the
    // last one are kept.
    if (dump.attempts == kLinkDumpAttempts) break;
  }
  dump.interrupted = true;
  // Links that change during a dump can be listed twice, so an interrupted result is reduced to
  // one record per index.
  KeepLastOfEachIndex(dump.links);
  return dump;
}

util::Result<std::vector<LinkMessage>> DumpLinks() {
  auto conn = RtnlConn::Open();
  if (!conn) return conn.error();
  auto dump = DumpLinkMessages(*conn);
  if (!dump) return dump.error();
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(dump->links);
}

util::Result<std::string> LookUpLinkName(RtnlConn& conn, int32_t index) {
  ifinfomsg request{};
  // The index selects the link, and no NLM_F_DUMP is set, so a single reply is expected.
  request.ifi_index = index;
  auto replies =
      conn.Execute(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP_FILTERED,
                   std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  if (!replies) return replies.error();
  if (replies->size() != 1) {
    return util::Error(fmt::format("expected 1 link, got {}", replies->size()));
  }
  auto links = DecodeLinkMessages(*replies);
  if (!links) return links.error();
  // Differs from the count above: one reply of another message type passes there, is skipped by
  // DecodeLinkMessages and leaves 0 links here.
  if (links->size() != 1) return util::Error("reply is not a link message");
  return std::move(links->front().name);
}

}  // namespace corvane::kernel
