// Sockets of the inet families through NETLINK_SOCK_DIAG: the inet_diag dump
// request (SOCK_DIAG_BY_FAMILY with an inet_diag_req_v2), the decoding of each
// reply message, and the connection that streams a dump to a callback.
//
// DecodeInetDiagMessage takes the payload after the netlink header: the
// 72-byte inet_diag_msg, then its attributes, walked once and checked against
// kInetDiagAttributePolicy. Failures read "inet_diag message is invalid or too
// short" (under 72 bytes), "inet_diag message has an unknown address family N"
// (neither AF_INET nor AF_INET6), "inet_diag message has an invalid attribute"
// (an attribute area that does not walk cleanly) and "inet_diag message has an
// INET_DIAG_SKMEMINFO of N bytes, want: a multiple of 4, at least 36" (the
// memory counters up to SK_MEMINFO_DROPS). Attributes without a rule are let
// through unread, as newer kernels add them.
//
// A dump hands each socket to the handler while its datagram sits in the
// receive buffer, so that a dump of any size never exists whole; the first
// message that fails to decode ends the dump with its failure, and the
// connection discards the rest before its next request.
//
// What the kernel lists (net/ipv4/inet_diag.c, tcp_diag.c, udp_diag.c): for
// TCP, the listeners, then every socket of the established hash whose state
// is in the request's mask: full sockets by their state, TIME_WAIT sockets by
// their sub-state (TIME_WAIT, or FIN_WAIT2 for an orphan that timed out of
// FIN_WAIT2 into the time-wait table), and request sockets (TCP_NEW_SYN_RECV
// in the kernel) as TCP_SYN_RECV; since Linux 6.9, sockets that are only
// bound, reported as TCP_CLOSE, but only when the mask has the bit of the
// pseudo-state TCP_BOUND_INACTIVE (13). For a listener idiag_rqueue is its
// accept queue and idiag_wqueue its backlog; for the others the bytes not yet
// read and those not yet acknowledged. For UDP, the bound sockets, whose
// state is TCP_CLOSE or, once connected, TCP_ESTABLISHED, with the bytes
// queued for reading and writing. A dump of one family lists only the
// sockets of that family: an IPv6 socket that also carries IPv4 appears once,
// in the IPv6 dump, with IPv4-mapped addresses.
//
// Thread-safety: pure functions; a SockDiagConn must not be used by two
// threads at once.
#ifndef CORVANE_KERNEL_SOCK_DIAG_H_
#define CORVANE_KERNEL_SOCK_DIAG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "kernel/attributes.h"
#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

inline constexpr size_t kInetDiagRequestLen = 56;  // struct inet_diag_req_v2
inline constexpr size_t kInetDiagMessageLen = 72;  // struct inet_diag_msg

// The TCP states of the kernel (include/net/tcp_states.h) as inet_diag reports
// them, and the bit of each in a request's state mask.
inline constexpr uint8_t kTcpEstablished = 1;
inline constexpr uint8_t kTcpClosing = 11;
inline constexpr uint8_t kTcpNewSynRecv = 12;  // request sockets; listed as TCP_SYN_RECV
inline constexpr uint8_t kTcpListen = 10;
constexpr uint32_t StateBit(uint8_t state) { return uint32_t{1} << state; }
// Every state of a connection or a listener, request sockets included, and not
// the sockets that are only bound (TCP_BOUND_INACTIVE): what /proc/net/tcp
// and `ss -ta` list.
inline constexpr uint32_t kConnectionStates = ((StateBit(kTcpNewSynRecv) << 1) - 1) & ~uint32_t{1};

// What a dump asks for.
struct InetDiagRequest {
  uint8_t family = 0;    // AF_INET or AF_INET6
  uint8_t protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP
  uint32_t states = kConnectionStates;
  bool memoryInfo = false;  // INET_DIAG_SKMEMINFO with every socket
};

// One socket as the kernel lists it. Addresses are in network byte order,
// an IPv4 one in the first four bytes; ports in host byte order.
struct InetDiagMessage {
  uint8_t family = 0;
  uint8_t state = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  std::array<uint8_t, 16> source{};
  std::array<uint8_t, 16> destination{};
  uint32_t interface = 0;  // idiag_if: the device the socket is bound to, 0 for none
  uint32_t receiveQueue = 0;
  uint32_t transmitQueue = 0;
  // SK_MEMINFO_DROPS of INET_DIAG_SKMEMINFO, when the message carries it.
  std::optional<uint32_t> drops;
};

// The rules of the inet_diag attribute space (INET_DIAG_*).
extern const AttrPolicy kInetDiagAttributePolicy;

// The request body: an inet_diag_req_v2 that matches every socket of the
// family and protocol in the states asked for.
std::array<uint8_t, kInetDiagRequestLen> InetDiagRequestBody(const InetDiagRequest& request);

// Decodes the payload of one SOCK_DIAG_BY_FAMILY message.
util::Result<InetDiagMessage> DecodeInetDiagMessage(std::span<const uint8_t> payload);

// Takes one socket of a dump; the message is valid during the call only.
using InetSocketHandler = std::function<void(const InetDiagMessage&)>;

// The NETLINK_SOCK_DIAG connection.
class SockDiagConn : public NetlinkConn {
 public:
  static util::Result<SockDiagConn> Open();
  // A NETLINK_SOCK_DIAG socket opened elsewhere (NetlinkConn::Adopt).
  static util::Result<SockDiagConn> Adopt(util::UniqueFd fd);

  // Dumps the sockets `request` selects and hands each to `handler` as it is
  // received; messages of other types are passed over.
  util::Result<void> DumpInetSockets(const InetDiagRequest& request,
                                     const InetSocketHandler& handler);

 private:
  friend class NetlinkConnTestPeer;
  explicit SockDiagConn(NetlinkConn conn) : NetlinkConn(std::move(conn)) {}
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_SOCK_DIAG_H_
