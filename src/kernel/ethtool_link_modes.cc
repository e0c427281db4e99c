/*
 * Asks the ethtool family for the link modes of the devices in one dump and turns the replies into
 * a list searchable by index. DumpLinkModes sends the attributes built by DumpRequestAttributes,
 * and its callback decodes each matching reply with DecodeLinkModesMessage and appends the result.
 * SortKeepingLast then orders the list, which the binary search in Find depends on. The rule
 * tables drive the attribute parsing through the policies made from them.
 */
#include "kernel/ethtool_link_modes.h"

#include <linux/ethtool_netlink.h>
#include <linux/if.h>

#include <algorithm>
#include <utility>

#include "util/error.h"

namespace corvane::kernel {

namespace {

constexpr auto kHeaderRules = MakeAttrRules<ETHTOOL_A_HEADER_FLAGS>({
    {ETHTOOL_A_HEADER_DEV_INDEX, AttrKind::kU32},
    {ETHTOOL_A_HEADER_DEV_NAME, AttrKind::kNulString, 0, ALTIFNAMSIZ - 1},
    {ETHTOOL_A_HEADER_FLAGS, AttrKind::kU32},
});

constexpr auto kBitsetRules = MakeAttrRules<ETHTOOL_A_BITSET_MASK>({
    {ETHTOOL_A_BITSET_NOMASK, AttrKind::kFlag},
    {ETHTOOL_A_BITSET_SIZE, AttrKind::kU32},
    {ETHTOOL_A_BITSET_BITS, AttrKind::kNested},
    {ETHTOOL_A_BITSET_VALUE, AttrKind::kBinary},
    {ETHTOOL_A_BITSET_MASK, AttrKind::kBinary},
});

// The nested policies are defined further down. Their extern declarations are enough here, because
// only their addresses are taken, and the address of a static object is a constant expression.
constexpr auto kLinkModesRules = MakeAttrRules<ETHTOOL_A_LINKMODES_RATE_MATCHING>({
    {ETHTOOL_A_LINKMODES_HEADER, AttrKind::kNested, 0, 0, &kEthtoolHeaderAttributePolicy},
    {ETHTOOL_A_LINKMODES_AUTONEG, AttrKind::kU8},
    {ETHTOOL_A_LINKMODES_OURS, AttrKind::kNested, 0, 0, &kEthtoolBitsetAttributePolicy},
    {ETHTOOL_A_LINKMODES_PEER, AttrKind::kNested, 0, 0, &kEthtoolBitsetAttributePolicy},
    {ETHTOOL_A_LINKMODES_SPEED, AttrKind::kU32},
    {ETHTOOL_A_LINKMODES_DUPLEX, AttrKind::kU8},
    {ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, AttrKind::kU8},
    {ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, AttrKind::kU8},
    {ETHTOOL_A_LINKMODES_LANES, AttrKind::kU32},
    {ETHTOOL_A_LINKMODES_RATE_MATCHING, AttrKind::kU8},
});

// The request's only attribute: a header that asks for compact bitsets.
std::vector<uint8_t> DumpRequestAttributes() {
  std::vector<uint8_t> attributes;
  AttributeWriter writer(attributes);
  // The value returned here identifies the open nest; the flags must be written before it goes to
  // EndNested, so that they lie inside the header.
  const size_t header = writer.BeginNested(ETHTOOL_A_LINKMODES_HEADER);
  writer.PutU32(ETHTOOL_A_HEADER_FLAGS, ETHTOOL_FLAG_COMPACT_BITSETS);
  writer.EndNested(header);
  return attributes;
}

bool ByIndex(const LinkModes& a, const LinkModes& b) { return a.index < b.index; }

// Sorts by index and keeps the last entry of an index sent twice (a dump
// flagged as interrupted may do that).
void SortKeepingLast(std::vector<LinkModes>& links) {
  // The sort must be stable: entries of equal index then keep their order of arrival, and the last
  // of a run is the one received last.
  std::stable_sort(links.begin(), links.end(), ByIndex);
  size_t kept = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    // With indexes 1, 2, 2, 3 the entry at i = 1 is skipped, links[2] moves to slot 1 and links[3]
    // to slot 2, and kept ends at 3.
    if (i + 1 < links.size() && links[i + 1].index == links[i].index) continue;
    // Until the first duplicate, kept equals i, and moving an entry onto itself could lose its
    // name.
    if (kept != i) links[kept] = std::move(links[i]);
    ++kept;
  }
  links.resize(kept);
}

}  // namespace

const AttrPolicy kEthtoolHeaderAttributePolicy{"ethtool header", kHeaderRules};
const AttrPolicy kEthtoolBitsetAttributePolicy{"ethtool bitset", kBitsetRules};
const AttrPolicy kEthtoolLinkModesAttributePolicy{"ethtool link modes", kLinkModesRules};

util::Result<LinkModes> DecodeLinkModesMessage(std::span<const uint8_t> payload) {
  if (payload.size() < kGenlHeaderLen) {
    return util::Error("ethtool LinkModesMessage is invalid or too short");
  }
  AttributeSlots<kLinkModesRules.size()> attrs;
  ParseAttributes(payload.subspan(kGenlHeaderLen), kEthtoolLinkModesAttributePolicy, &attrs);
  if (!attrs.Clean()) return util::Error("ethtool LinkModesMessage has an invalid attribute");
  AttributeSlots<kHeaderRules.size()> header;
  ParseAttributes(attrs.Bytes(ETHTOOL_A_LINKMODES_HEADER), kEthtoolHeaderAttributePolicy, &header);
  const std::optional<uint32_t> index = header.U32(ETHTOOL_A_HEADER_DEV_INDEX);
  if (!index) return util::Error("ethtool LinkModesMessage has no device index");
  LinkModes modes;
  modes.index = static_cast<int32_t>(*index);
  // Only the index is required: a missing name becomes an empty text, and a missing speed or
  // duplex stays absent.
  modes.name = std::string(header.String(ETHTOOL_A_HEADER_DEV_NAME).value_or(""));
  modes.speed = attrs.U32(ETHTOOL_A_LINKMODES_SPEED);
  modes.duplex = attrs.U8(ETHTOOL_A_LINKMODES_DUPLEX);
  return modes;
}

const LinkModes* LinkModesDump::Find(int32_t index) const {
  LinkModes key;
  key.index = index;
  // The search stops at the first entry whose index is not below the one asked for, so equality is
  // checked afterwards. With indexes 1, 3 and 7, asking for 5 lands on 7 and gives null.
  const auto it = std::lower_bound(links.begin(), links.end(), key, ByIndex);
  return it != links.end() && it->index == index ? &*it : nullptr;
}

LinkModesDump DumpLinkModes(GenlConn& conn, const GenlFamily& ethtool) {
  LinkModesDump dump;
  const std::vector<uint8_t> attributes = DumpRequestAttributes();
  auto summary = conn.Dump(ethtool, ETHTOOL_MSG_LINKMODES_GET, attributes,
                           [&](const NetlinkMessageView& m) -> util::Result<void> {
                             if (m.type != ethtool.id) return {};
                             auto split = SplitGenlPayload(m.data);
                             // A reply of another command is passed over. A payload that cannot be
                             // split is not: it goes on to the decoder, whose length check can
                             // report it.
                             if (split && split->command != ETHTOOL_MSG_LINKMODES_GET_REPLY)
                               return {};
                             auto modes = DecodeLinkModesMessage(m.data);
                             if (!modes) return modes.error();
                             dump.links.push_back(std::move(*modes));
                             return {};
                           });
  if (!summary) dump.failure = summary.error();
  // This runs after a failure too, because the entries received before it are still returned and
  // Find needs them in order.
  SortKeepingLast(dump.links);
  return dump;
}

LinkModesDump DumpLinkModes() {
  auto ethtool = OpenFamily(ETHTOOL_GENL_NAME);
  if (!ethtool) return NotDumped<LinkModesDump>(ethtool.error());
  return DumpLinkModes(ethtool->conn, ethtool->family);
}

}  // namespace corvane::kernel
