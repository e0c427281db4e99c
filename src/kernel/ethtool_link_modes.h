// The speed and duplex of every device from one ethtool netlink dump
// (ETHTOOL_MSG_LINKMODES_GET with NLM_F_DUMP over generic netlink), asked with
// compact bitsets so that the link-mode masks stay a few bytes each.
//
// The kernel leaves out of the dump every device whose driver answers
// EOPNOTSUPP (lo, ifb, ...); any other failure of one device ends the dump with
// that error. DumpLinkModes then returns the devices before it together with
// the failure, so that the caller can turn to sysfs for the others; where the
// kernel has no ethtool netlink family at all, it says so (familyMissing).
//
// Failure texts of the decoding: "ethtool LinkModesMessage is invalid or too
// short", "ethtool LinkModesMessage has an invalid attribute", "ethtool
// LinkModesMessage has no device index".
//
// Thread-safety: pure functions; the dumps use only the connection given, or
// one of their own.
#ifndef CORVANE_KERNEL_ETHTOOL_LINK_MODES_H_
#define CORVANE_KERNEL_ETHTOOL_LINK_MODES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/attributes.h"
#include "kernel/genetlink.h"
#include "util/result.h"

namespace corvane::kernel {

// One device's entry of the dump.
struct LinkModes {
  int32_t index = 0;
  std::string name;
  std::optional<uint32_t> speed;  // Mb/s; SPEED_UNKNOWN (0xffffffff) when the driver does not know
  std::optional<uint8_t> duplex;  // DUPLEX_HALF, DUPLEX_FULL or DUPLEX_UNKNOWN
};

// The rules of the ethtool request header's, the link modes' and the bitsets' attributes.
extern const AttrPolicy kEthtoolHeaderAttributePolicy;
extern const AttrPolicy kEthtoolLinkModesAttributePolicy;
extern const AttrPolicy kEthtoolBitsetAttributePolicy;

// Decodes one ETHTOOL_MSG_LINKMODES_GET_REPLY payload (after the netlink header).
util::Result<LinkModes> DecodeLinkModesMessage(std::span<const uint8_t> payload);

struct LinkModesDump {
  std::vector<LinkModes> links;  // by ascending index, each index once
  // What ended the dump before its end; `links` holds the devices before it.
  std::optional<util::Error> failure;
  // The kernel has no "ethtool" generic netlink family: failure is set (its
  // cause ENOENT) and links is empty.
  bool familyMissing = false;

  // The entry of the device with this index, or null.
  const LinkModes* Find(int32_t index) const;
};

// Dumps the link modes of every device over `conn`, from the family resolved as "ethtool".
LinkModesDump DumpLinkModes(GenlConn& conn, const GenlFamily& ethtool);

// Opens a connection of its own, resolves the family and dumps.
LinkModesDump DumpLinkModes();

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_ETHTOOL_LINK_MODES_H_
