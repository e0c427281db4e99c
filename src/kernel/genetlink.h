// Generic netlink over the one netlink client: the look-up of a family by its
// name (CTRL_CMD_GETFAMILY to the controller), requests and dumps that carry a
// genlmsghdr, and the split of a reply's payload into header and attributes.
//
// A family the kernel does not have (ethtool netlink before Linux 5.6, or a
// kernel built without it) is answered with ENOENT; ResolveFamily keeps it as
// the cause, so that IsMissingFamily tells it from every other failure.
// Failure texts: "generic netlink family %q: %w" around the exchange's own,
// "genetlink message is invalid or too short", "genetlink family message has
// an invalid attribute", "genetlink family message has no family ID".
//
// Thread-safety: pure functions; a GenlConn must not be used by two threads at once.
#ifndef CORVANE_KERNEL_GENETLINK_H_
#define CORVANE_KERNEL_GENETLINK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/attributes.h"
#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

inline constexpr size_t kGenlHeaderLen = 4;

// A family as the controller describes it.
struct GenlFamily {
  std::string name;
  uint16_t id = 0;  // the netlink message type of its requests and replies
  uint32_t version = 0;
  uint32_t headerSize = 0;  // of a family-specific header after the genlmsghdr
  uint32_t maxAttribute = 0;
};

// A generic netlink payload: the genlmsghdr's command and version, then the attributes.
struct GenlPayload {
  uint8_t command = 0;
  uint8_t version = 0;
  std::span<const uint8_t> attributes;
};

// The rules of the controller's attribute space (CTRL_ATTR_*).
extern const AttrPolicy kGenlControlAttributePolicy;

// Splits a payload after the netlink header; fails when the genlmsghdr does not fit.
util::Result<GenlPayload> SplitGenlPayload(std::span<const uint8_t> payload);

// Decodes the controller's CTRL_CMD_NEWFAMILY payload.
util::Result<GenlFamily> DecodeGenlFamily(std::span<const uint8_t> payload);

// A request body: the genlmsghdr, then `attributes` as they are.
std::vector<uint8_t> GenlRequestBody(uint8_t command, uint8_t version,
                                     std::span<const uint8_t> attributes);

// Whether a failure of ResolveFamily says that the kernel has no such family.
bool IsMissingFamily(const util::Error& error);

// The NETLINK_GENERIC connection.
class GenlConn : public NetlinkConn {
 public:
  static util::Result<GenlConn> Open();
  // A NETLINK_GENERIC socket opened elsewhere (NetlinkConn::Adopt).
  static util::Result<GenlConn> Adopt(util::UniqueFd fd);

  // The family called `name`, asked of the controller.
  util::Result<GenlFamily> ResolveFamily(std::string_view name);

  // Sends `command` (with the family's version) and `attributes` to `family`
  // as a dump and hands every reply message to `handler` as it is received.
  util::Result<ReplySummary> Dump(const GenlFamily& family, uint8_t command,
                                  std::span<const uint8_t> attributes,
                                  const MessageHandler& handler);

 private:
  friend class NetlinkConnTestPeer;
  explicit GenlConn(NetlinkConn conn) : NetlinkConn(std::move(conn)) {}
};

// A connection with one family resolved over it.
struct FamilyConn {
  GenlConn conn;
  GenlFamily family;
};

// A connection of the calling thread's network namespace with the family
// called `name` resolved; fails as ResolveFamily does.
util::Result<FamilyConn> OpenFamily(std::string_view name);

// The outcome of a dump (a struct with `failure` and `familyMissing`, such as
// LinkModesDump) that could not begin: `error`, and whether it says that the
// kernel lacks the family.
template <typename Dump>
Dump NotDumped(const util::Error& error) {
  Dump dump;
  dump.failure = error;
  dump.familyMissing = IsMissingFamily(error);
  return dump;
}

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_GENETLINK_H_
