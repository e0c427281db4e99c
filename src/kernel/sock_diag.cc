/*
 * Builds the request for a socket dump, streams the replies and decodes each one into a struct
 * that owns its data. DumpInetSockets ties these together: the request body goes to the
 * connection's Stream, whose callback decodes a message and hands it to the handler before the
 * next one is taken. Fixed fields are read at offsets taken from the kernel's structs, after a
 * single length check at the start of the decoder. Ports need a byte swap on little-endian
 * machines, while the other integers are already in host order.
 */
#include "kernel/sock_diag.h"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "util/error.h"

namespace corvane::kernel {

namespace {

// The header writes these lengths as plain numbers; the asserts stop the build if they differ from
// the structs, on which the copy of the request and the offsets below depend.
static_assert(sizeof(inet_diag_req_v2) == kInetDiagRequestLen);
static_assert(sizeof(inet_diag_msg) == kInetDiagMessageLen);

// The memory counters up to and including the drops.
constexpr uint16_t kMemInfoLen = (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t);

// The length is a minimum, so a kernel that appends counters to the array still passes.
constexpr auto kInetDiagRules = MakeAttrRules<INET_DIAG_SKMEMINFO>({
    {INET_DIAG_SKMEMINFO, AttrKind::kU32Array, kMemInfoLen},
});

using InetDiagAttributes = AttributeSlots<kInetDiagRules.size()>;

// Offsets into struct inet_diag_msg.
constexpr size_t kIdOffset = offsetof(inet_diag_msg, id);
// The id follows four single-byte fields, so it starts at 4. That puts the ports at 4 and 6, the
// addresses at 8 and 24 and the interface at 40.
constexpr size_t kSourcePortOffset = kIdOffset + offsetof(inet_diag_sockid, idiag_sport);
constexpr size_t kDestinationPortOffset = kIdOffset + offsetof(inet_diag_sockid, idiag_dport);
constexpr size_t kSourceOffset = kIdOffset + offsetof(inet_diag_sockid, idiag_src);
constexpr size_t kDestinationOffset = kIdOffset + offsetof(inet_diag_sockid, idiag_dst);
constexpr size_t kInterfaceOffset = kIdOffset + offsetof(inet_diag_sockid, idiag_if);

// Puts the high byte first on any machine: 0x1F 0x90 gives 0x1F90, port 8080.
uint16_t LoadPort(std::span<const uint8_t> b, size_t offset) {
  return static_cast<uint16_t>((b[offset] << 8) | b[offset + 1]);
}

}  // namespace

const AttrPolicy kInetDiagAttributePolicy{"inet_diag", kInetDiagRules};

std::array<uint8_t, kInetDiagRequestLen> InetDiagRequestBody(const InetDiagRequest& request) {
  // Zeroed first, so that fields not set below, padding among them, reach the kernel as zero.
  inet_diag_req_v2 req{};
  req.sdiag_family = request.family;
  req.sdiag_protocol = request.protocol;
  req.idiag_states = request.states;
  // Attribute n is asked for with bit n - 1: INET_DIAG_SKMEMINFO is 7, so the mask is 1 << 6 = 64.
  if (request.memoryInfo) req.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
  // No cookie to match: every socket.
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::array<uint8_t, kInetDiagRequestLen> body{};
  std::memcpy(body.data(), &req, sizeof req);
  return body;
}

util::Result<InetDiagMessage> DecodeInetDiagMessage(std::span<const uint8_t> payload) {
  // Covers all the fixed loads below and the subspan that cuts off the attributes.
  if (payload.size() < kInetDiagMessageLen) {
    return util::Error("inet_diag message is invalid or too short");
  }
  InetDiagMessage m;
  m.family = payload[offsetof(inet_diag_msg, idiag_family)];
  if (m.family != AF_INET && m.family != AF_INET6) {
    return util::Error(fmt::format("inet_diag message has an unknown address family {}", m.family));
  }
  m.state = payload[offsetof(inet_diag_msg, idiag_state)];
  m.sourcePort = LoadPort(payload, kSourcePortOffset);
  m.destinationPort = LoadPort(payload, kDestinationPortOffset);
  // Copies all 16 bytes whatever the family; for AF_INET the address is in the first four.
  std::memcpy(m.source.data(), payload.data() + kSourceOffset, m.source.size());
  std::memcpy(m.destination.data(), payload.data() + kDestinationOffset, m.destination.size());
  m.interface = LoadU32(payload, kInterfaceOffset);
  m.receiveQueue = LoadU32(payload, offsetof(inet_diag_msg, idiag_rqueue));
  m.transmitQueue = LoadU32(payload, offsetof(inet_diag_msg, idiag_wqueue));

  InetDiagAttributes attrs;
  ParseAttributes(payload.subspan(kInetDiagMessageLen), kInetDiagAttributePolicy, &attrs);
  // A walk that broke off is reported before a wrong size, since its attributes may be incomplete.
  if (attrs.End() != WalkEnd::kClean) {
    return util::Error("inet_diag message has an invalid attribute");
  }
  // The text can name INET_DIAG_SKMEMINFO outright because the table has no other rule; a second
  // rule would need a text that tells them apart.
  if (const std::optional<AttrViolation>& v = attrs.Violation()) {
    return util::Error(
        fmt::format("inet_diag message has an INET_DIAG_SKMEMINFO of {} bytes, want: a multiple "
                    "of 4, at least {}",
                    v->length, kMemInfoLen));
  }
  // Without the attribute `drops` stays empty, which keeps "not reported" apart from zero. The
  // load at 8 * 4 = 32 ends at 36, the minimum the rule demands.
  if (attrs.Has(INET_DIAG_SKMEMINFO)) {
    m.drops = LoadU32(attrs.Bytes(INET_DIAG_SKMEMINFO), SK_MEMINFO_DROPS * sizeof(uint32_t));
  }
  return m;
}

util::Result<SockDiagConn> SockDiagConn::Open() {
  auto conn = NetlinkConn::Open(NETLINK_SOCK_DIAG);
  if (!conn) return conn.error();
  // The protocol is fixed here and in Adopt; the private constructor only takes over the finished
  // connection.
  return SockDiagConn(std::move(*conn));
}

util::Result<SockDiagConn> SockDiagConn::Adopt(util::UniqueFd fd) {
  auto conn = NetlinkConn::Adopt(std::move(fd), NETLINK_SOCK_DIAG);
  if (!conn) return conn.error();
  return SockDiagConn(std::move(*conn));
}

util::Result<void> SockDiagConn::DumpInetSockets(const InetDiagRequest& request,
                                                 const InetSocketHandler& handler) {
  const std::array<uint8_t, kInetDiagRequestLen> body = InetDiagRequestBody(request);
  // The callback captures by reference, which holds because it is used only while Stream runs.
  auto summary = Stream(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, body,
                        [&](const NetlinkMessageView& m) -> util::Result<void> {
                          if (m.type != SOCK_DIAG_BY_FAMILY) return {};
                          auto socket = DecodeInetDiagMessage(m.data);
                          // A failure returned here ends the dump and comes back through
                          // `summary`. The handler returns nothing and so has no result with which
                          // to stop it.
                          if (!socket) return socket.error();
                          handler(*socket);
                          return {};
                        });
  if (!summary) return summary.error();
  return {};
}

}  // namespace corvane::kernel
