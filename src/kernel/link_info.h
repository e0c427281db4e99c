// The kind-specific data of a link's IFLA_LINKINFO that the link collector
// reads: a bridge port's spanning-tree state (IFLA_BRPORT_STATE in the port's
// IFLA_INFO_SLAVE_DATA, when IFLA_INFO_SLAVE_KIND is "bridge") and a bond
// member's state, MII status and link failure count (IFLA_BOND_SLAVE_* in the
// member's slave data, when the slave kind is "bond").
//
// Each decoder takes the attribute area as LinkInfo keeps it (the nest's
// content) and checks it once against its policy table. The kernel's bond
// values run the other way from the metrics: BOND_STATE_ACTIVE is 0 and
// BOND_STATE_BACKUP 1, BOND_LINK_UP is 0 and the failing states 1 to 3; the
// decoded record says which in plain words (backup, miiUp) so that no caller
// compares with the raw numbers.
//
// Failure texts: "bridge port data has an invalid attribute", "bridge port
// data has no state", "bond member data has an invalid attribute", "bond
// member data has no state", "bond member data has no MII status".
//
// Thread-safety: pure functions.
#ifndef CORVANE_KERNEL_LINK_INFO_H_
#define CORVANE_KERNEL_LINK_INFO_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/attributes.h"
#include "util/result.h"

namespace corvane::kernel {

// The slave kinds these decoders read.
inline constexpr std::string_view kBridgeKind = "bridge";
inline constexpr std::string_view kBondKind = "bond";

// A bridge port. `state` is BR_STATE_*: 0 disabled, 1 listening, 2 learning,
// 3 forwarding, 4 blocking (kept as sent, newer states included).
struct BridgePort {
  uint8_t state = 0;
};

// A bond member.
struct BondMember {
  bool backup = false;    // IFLA_BOND_SLAVE_STATE is BOND_STATE_BACKUP; false when active
  bool miiUp = false;     // IFLA_BOND_SLAVE_MII_STATUS is BOND_LINK_UP
  uint8_t miiStatus = 0;  // as sent: BOND_LINK_UP (0), _FAIL, _DOWN, _BACK
  std::optional<uint32_t> linkFailures;  // IFLA_BOND_SLAVE_LINK_FAILURE_COUNT
};

// The rules of the bridge port and bond member attribute spaces.
extern const AttrPolicy kBridgePortAttributePolicy;
extern const AttrPolicy kBondMemberAttributePolicy;

// Decodes a bridge port's IFLA_INFO_SLAVE_DATA.
util::Result<BridgePort> DecodeBridgePort(std::span<const uint8_t> slaveData);

// Decodes a bond member's IFLA_INFO_SLAVE_DATA.
util::Result<BondMember> DecodeBondMember(std::span<const uint8_t> slaveData);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_LINK_INFO_H_
