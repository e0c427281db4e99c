/*
 * Decodes the slave data of a bridge port or a bond member into a small record. Both decoders take
 * the same path: parse into slots, refuse the area if a rule was broken, then fetch the values and
 * fail if a required one is absent. They share no state and can be called in either order.
 */
#include "kernel/link_info.h"

#include <linux/if_bonding.h>
#include <linux/if_link.h>

#include "util/error.h"

namespace corvane::kernel {
namespace {

// Only the attributes read here have rules; the kernel sends many more
// (priority, cost, flags, timers), let through unread.
constexpr auto kBridgePortRules = MakeAttrRules<IFLA_BRPORT_STATE>({
    {IFLA_BRPORT_STATE, AttrKind::kU8},
});

constexpr auto kBondMemberRules = MakeAttrRules<IFLA_BOND_SLAVE_LINK_FAILURE_COUNT>({
    {IFLA_BOND_SLAVE_STATE, AttrKind::kU8},
    {IFLA_BOND_SLAVE_MII_STATUS, AttrKind::kU8},
    {IFLA_BOND_SLAVE_LINK_FAILURE_COUNT, AttrKind::kU32},
});

}  // namespace

const AttrPolicy kBridgePortAttributePolicy{"bridge port", kBridgePortRules};
const AttrPolicy kBondMemberAttributePolicy{"bond member", kBondMemberRules};

util::Result<BridgePort> DecodeBridgePort(std::span<const uint8_t> slaveData) {
  AttributeSlots<kBridgePortRules.size()> attrs;
  ParseAttributes(slaveData, kBridgePortAttributePolicy, &attrs);
  if (!attrs.Clean()) return util::Error("bridge port data has an invalid attribute");
  const std::optional<uint8_t> state = attrs.U8(IFLA_BRPORT_STATE);
  if (!state) return util::Error("bridge port data has no state");
  return BridgePort{*state};
}

util::Result<BondMember> DecodeBondMember(std::span<const uint8_t> slaveData) {
  AttributeSlots<kBondMemberRules.size()> attrs;
  ParseAttributes(slaveData, kBondMemberAttributePolicy, &attrs);
  if (!attrs.Clean()) return util::Error("bond member data has an invalid attribute");
  const std::optional<uint8_t> state = attrs.U8(IFLA_BOND_SLAVE_STATE);
  // Presence is what counts: an active member sends state 0, which is a valid value.
  if (!state) return util::Error("bond member data has no state");
  const std::optional<uint8_t> mii = attrs.U8(IFLA_BOND_SLAVE_MII_STATUS);
  if (!mii) return util::Error("bond member data has no MII status");
  BondMember member;
  // A state other than BOND_STATE_BACKUP, including one unknown here, reads as not backup.
  member.backup = *state == BOND_STATE_BACKUP;
  member.miiStatus = *mii;
  member.miiUp = *mii == BOND_LINK_UP;
  // Left empty when the kernel sends no count, so that absence is not mistaken for 0 failures.
  member.linkFailures = attrs.U32(IFLA_BOND_SLAVE_LINK_FAILURE_COUNT);
  return member;
}

}  // namespace corvane::kernel
