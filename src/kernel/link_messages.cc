/*
 * Turns rtnetlink link replies into LinkMessage values. A request goes through an RtnlConn, whose
 * replies have already been checked for kernel errors and sequence; DecodeLinkMessages then picks
 * out the link types and passes each payload to DecodeLinkMessage, which reads the fixed header
 * and walks the attributes. Errors travel up unchanged, and one failing message discards the whole
 * batch. No state is shared between calls apart from the connection a caller hands to
 * LookUpLinkName.
 */
#include "kernel/link_messages.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <string_view>
#include <utility>

#include "util/error.h"

namespace corvane::kernel {

namespace {

constexpr size_t kIfInfoLen = 16;
// The sizes are whole numbers of counters: 23 * 4 = 92 and 24 * 4 = 96 here, then 23, 24 and 25
// times 8 for the 64-bit ones.
constexpr size_t kStats32Short = 92;  // before rx_nohandler
constexpr size_t kStats32Long = 96;
constexpr size_t kStats64Short = 184;  // before rx_nohandler
constexpr size_t kStats64Mid = 192;
constexpr size_t kStats64Long = 200;  // with rx_otherhost_dropped

// The size a fixed-width integer attribute must have, or 0 for the others.
size_t IntegerAttributeSize(uint16_t type) {
  switch (type) {
    case IFLA_MTU:
    case IFLA_LINK:
    case IFLA_MASTER:
    case IFLA_TXQLEN:
    case IFLA_GROUP:
    case IFLA_PROMISCUITY:
    case IFLA_NUM_TX_QUEUES:
    case IFLA_NUM_RX_QUEUES:
    case IFLA_CARRIER_CHANGES:
      return 4;
    case IFLA_OPERSTATE:
    case IFLA_LINKMODE:
    case IFLA_CARRIER:
      return 1;
    default:
      return 0;
  }
}

// Counters beyond the data stay 0: 92 bytes give n = 23, so the last of the 24 is left at zero.
LinkCounters Widen32(std::span<const uint8_t> data) {
  LinkCounters counters{};
  const size_t n = data.size() / sizeof(uint32_t);
  for (size_t i = 0; i < n && i < kLinkCounterCount; ++i) {
    counters[i] = LoadU32(data, i * sizeof(uint32_t));
  }
  return counters;
}

// The bound on kLinkCounterCount matters here: 200 bytes give n = 25, and the 25th value is
// dropped instead of written past the array.
LinkCounters Read64(std::span<const uint8_t> data) {
  LinkCounters counters{};
  const size_t n = data.size() / sizeof(uint64_t);
  for (size_t i = 0; i < n && i < kLinkCounterCount; ++i) {
    counters[i] = LoadU64(data, i * sizeof(uint64_t));
  }
  return counters;
}

}  // namespace

util::Result<LinkMessage> DecodeLinkMessage(std::span<const uint8_t> payload) {
  if (payload.size() < kIfInfoLen) {
    return util::Error("rtnetlink LinkMessage is invalid or too short");
  }
  LinkMessage link;
  link.family = payload[0];
  link.deviceType = LoadU16(payload, 2);
  link.index = static_cast<int32_t>(LoadU32(payload, 4));
  link.deviceFlags = LoadU32(payload, 8);
  link.change = LoadU32(payload, 12);
  // A bare header is a valid message; hasAttributes tells it from one whose attributes held
  // nothing of use.
  if (payload.size() == kIfInfoLen) return link;
  link.hasAttributes = true;

  const std::span<const uint8_t> area = payload.subspan(kIfInfoLen);
  // The whole area is walked first: a short tail fails the message even when an
  // earlier attribute would have failed it with another text.
  {
    AttributeWalker walker(area);
    AttributeWalker::Attribute attr;
    while (walker.Next(&attr)) {
    }
    // Malformed is not checked here. A bad attribute length stops both walks at the same place,
    // and the fields decoded before it are returned.
    if (walker.TooShort()) {
      return util::Error("invalid attribute; length too short or too large");
    }
  }

  AttributeWalker walker(area);
  AttributeWalker::Attribute attr;
  while (walker.Next(&attr)) {
    switch (attr.type) {
      case IFLA_IFNAME: {
        std::string_view name(reinterpret_cast<const char*>(attr.data.data()), attr.data.size());
        while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        link.name = std::string(name);
        break;
      }
      case IFLA_STATS:
        if (attr.data.size() != kStats32Short && attr.data.size() != kStats32Long) {
          return util::Error(
              fmt::format("incorrect LinkMessage size, want: 92 or 96, got: {}", attr.data.size()));
        }
        link.stats = Widen32(attr.data);
        break;
      case IFLA_STATS64:
        if (attr.data.size() != kStats64Short && attr.data.size() != kStats64Mid &&
            attr.data.size() != kStats64Long) {
          return util::Error("incorrect size, want: 184 or 192 or 200");
        }
        link.stats64 = Read64(attr.data);
        break;
      case IFLA_ADDRESS:
      case IFLA_BROADCAST:
        // Not used, but a hardware address of such a length means a broken message.
        if (attr.data.size() < 4 || attr.data.size() > 32) {
          return util::Error("rtnetlink LinkMessage has a wrong attribute data length");
        }
        break;
      default: {
        // Zero means the type has no size to check, so unknown attributes are passed over.
        const size_t want = IntegerAttributeSize(attr.type);
        // A malformed attribute of no interest ends this message's decoding
        // quietly; what was decoded before it stays.
        if (want != 0 && attr.data.size() != want) return link;
        break;
      }
    }
  }
  return link;
}

util::Result<std::vector<LinkMessage>> DecodeLinkMessages(
    std::span<const NetlinkMessage> messages) {
  std::vector<LinkMessage> links;
  links.reserve(messages.size());
  for (const NetlinkMessage& m : messages) {
    if (m.type < RTM_NEWLINK || m.type > RTM_GETLINK) continue;
    auto link = DecodeLinkMessage(m.data);
    if (!link) return link.error();
    links.push_back(std::move(*link));
  }
  return links;
}

util::Result<std::vector<LinkMessage>> DumpLinks() {
  auto conn = RtnlConn::Open();
  if (!conn) return conn.error();
  // A zeroed ifinfomsg names no interface, and NLM_F_DUMP asks for the whole list.
  const ifinfomsg request{};
  auto replies =
      conn->Execute(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP,
                    std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  if (!replies) return replies.error();
  return DecodeLinkMessages(*replies);
}

util::Result<std::string> LookUpLinkName(RtnlConn& conn, int32_t index) {
  ifinfomsg request{};
  request.ifi_index = index;
  // NLM_F_DUMP_FILTERED does not contain the NLM_F_DUMP bits, so this asks for the single link in
  // ifi_index and not for a list.
  auto replies =
      conn.Execute(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP_FILTERED,
                   std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  if (!replies) return replies.error();
  if (replies->size() != 1) {
    return util::Error(fmt::format("expected 1 link, got {}", replies->size()));
  }
  auto links = DecodeLinkMessages(*replies);
  if (!links) return links.error();
  // The count above covers replies of all types; a lone reply of another type is skipped by the
  // decoder and shows up here as an empty list.
  if (links->size() != 1) return util::Error("reply is not a link message");
  return std::move(links->front().name);
}

}  // namespace corvane::kernel
