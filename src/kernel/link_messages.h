// Link messages of rtnetlink (RTM_NEWLINK): decoding from bytes, the link dump
// and the look-up of one link by its interface index.
//
// DecodeLinkMessage takes the payload after the netlink header: a 16-byte
// ifinfomsg and its attributes, checked once against kLinkAttributePolicy.
// Of these it keeps the name (IFLA_IFNAME, trailing NULs removed), the
// counters of IFLA_STATS64 and IFLA_STATS (the 32-bit ones widened), and the
// device attributes that sysfs shows under /sys/class/net (see LinkMessage).
// Failures read "rtnetlink LinkMessage is invalid or too short", "invalid
// attribute; length too short or too large", "incorrect LinkMessage size,
// want: 92 or 96, got: N", "incorrect size, want: 184 or 192 or 200" and
// "rtnetlink LinkMessage has a wrong attribute data length" (IFLA_ADDRESS or
// IFLA_BROADCAST outside 4 to 32 bytes); any other malformed attribute quietly
// ends the decoding of its message (`truncated` says so).
//
// A link dump may be flagged NLM_F_DUMP_INTR when devices come and go during
// it. From Linux 6.9 the dump still walks the devices in index order, so the
// flag only says that the set changed; before (6.1) a device could be skipped
// or sent twice. DumpLinkMessages tries up to kLinkDumpAttempts times for an
// unflagged dump and otherwise serves the last one with each device once.
//
// Thread-safety: pure functions; DumpLinks opens its own socket, the other
// dumps use only the connection given.
#ifndef CORVANE_KERNEL_LINK_MESSAGES_H_
#define CORVANE_KERNEL_LINK_MESSAGES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/attributes.h"
#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

// The twenty-four counters in the order of struct rtnl_link_stats64, from
// rx_packets to rx_nohandler (0 when the kernel's structure is too old for it).
inline constexpr size_t kLinkCounterCount = 24;
using LinkCounters = std::array<uint64_t, kLinkCounterCount>;

// Up to 32 bytes held in place: hardware addresses and the physical port and
// switch IDs (MAX_PHYS_ITEM_ID_LEN). Empty when the attribute is absent.
struct LinkBytes {
  std::array<uint8_t, 32> bytes{};
  uint8_t size = 0;

  std::span<const uint8_t> View() const { return {bytes.data(), size}; }
  bool Empty() const { return size == 0; }
};

// IFLA_LINKINFO: the kind of the device and of its master's port. The data of
// each (kind-specific attributes: bridge port state, bond member state, ...)
// is kept as received, for a decoder of that kind to walk.
struct LinkInfo {
  std::string kind;           // IFLA_INFO_KIND: "veth", "bridge", ...; empty for a physical device
  std::string slaveKind;      // IFLA_INFO_SLAVE_KIND: "bridge", "bond", ... when enslaved
  std::vector<uint8_t> data;  // IFLA_INFO_DATA's attributes
  std::vector<uint8_t> slaveData;  // IFLA_INFO_SLAVE_DATA's attributes
};

struct LinkMessage {
  uint8_t family = 0;
  uint16_t deviceType = 0;  // ARPHRD_*
  int32_t index = 0;
  uint32_t deviceFlags = 0;  // ifi_flags: dev_get_flags(), not sysfs's flags
  uint32_t change = 0;
  // False for a message that ends with its ifinfomsg.
  bool hasAttributes = false;
  // Only the name was decoded (DecodeLinkName, or a link a dump's selector declined).
  bool nameOnly = false;
  // A malformed attribute ended the decoding: the attributes after it are unknown.
  bool truncated = false;
  std::string name;
  std::optional<LinkCounters> stats64;
  std::optional<LinkCounters> stats;  // IFLA_STATS, widened

  LinkBytes address;    // IFLA_ADDRESS; absent when the device has no address
  LinkBytes broadcast;  // IFLA_BROADCAST
  std::optional<uint32_t> mtu;
  std::optional<uint32_t> link;  // IFLA_LINK; absent when it is the device's own index
  std::optional<uint32_t> master;
  std::optional<uint32_t> txQueueLen;
  std::optional<uint32_t> group;
  std::optional<uint32_t> promiscuity;
  std::optional<uint32_t> allmulti;  // Linux 6.1 and later
  std::optional<uint32_t> numTxQueues;
  std::optional<uint32_t> numRxQueues;
  std::optional<uint32_t> carrierChanges;
  std::optional<uint32_t> carrierUpCount;
  std::optional<uint32_t> carrierDownCount;
  std::optional<uint8_t> operState;  // IF_OPER_*
  std::optional<uint8_t> linkMode;
  std::optional<uint8_t> carrier;
  std::optional<uint8_t> protoDown;
  std::string ifAlias;       // empty when unset
  std::string physPortName;  // empty when the driver has none
  LinkBytes physPortId;
  LinkBytes physSwitchId;
  std::optional<LinkInfo> linkInfo;
};

// The rules of the link attribute space and of IFLA_LINKINFO's.
extern const AttrPolicy kLinkAttributePolicy;
extern const AttrPolicy kLinkInfoAttributePolicy;

// Decodes the payload of one link message.
util::Result<LinkMessage> DecodeLinkMessage(std::span<const uint8_t> payload);

// Decodes the ifinfomsg and IFLA_IFNAME (the first attribute the kernel
// sends) and nothing after it; nameOnly is set. Fails as DecodeLinkMessage on
// a short message, a malformed attribute before the name or a short tail
// reached before it.
util::Result<LinkMessage> DecodeLinkName(std::span<const uint8_t> payload);

// Decodes the link messages (types RTM_NEWLINK to RTM_GETLINK) of a reply,
// in order, skipping the other message types.
util::Result<std::vector<LinkMessage>> DecodeLinkMessages(std::span<const NetlinkMessage> messages);

// Whether a link, by its name, is decoded in full.
using LinkSelector = std::function<bool(std::string_view name)>;

inline constexpr int kLinkDumpAttempts = 3;

struct LinkDump {
  std::vector<LinkMessage> links;  // in the order of the dump
  int attempts = 0;
  // Every attempt was flagged NLM_F_DUMP_INTR: the links of the last one are
  // served, each index once (its last message).
  bool interrupted = false;
};

// Dumps every link over `conn`. `decodeInFull`, when set, is asked with each
// link's name before anything else of it is decoded; a link it declines is
// kept with its ifinfomsg fields and name only (nameOnly). `expectedLinks`
// (the previous dump's count, say) reserves room for that many: growing the
// vector through freshly mapped memory costs more than decoding the links.
util::Result<LinkDump> DumpLinkMessages(RtnlConn& conn, const LinkSelector& decodeInFull = {},
                                        size_t expectedLinks = 0);

// Dumps every link of the process's network namespace over a socket of its own.
util::Result<std::vector<LinkMessage>> DumpLinks();

// Keeps the last message of each interface index, in the order of those.
void KeepLastOfEachIndex(std::vector<LinkMessage>& links);

// The name of the link with this index, asked over `conn`; fails unless the
// kernel answers with exactly one message that decodes as a link.
util::Result<std::string> LookUpLinkName(RtnlConn& conn, int32_t index);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_LINK_MESSAGES_H_
