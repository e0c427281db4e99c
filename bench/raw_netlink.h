// What the kernel floors share for netlink: a bound socket, a request sent
// with raw system calls, a dump read to its end with nothing decoded beyond
// finding the next message, one attribute looked up or laid out, and the
// ethtool link modes dump with its family resolved first. Every receive goes
// into a buffer the caller owns, large enough that the kernel packs a dump
// into as few datagrams as it will.
// Single-threaded; no allocation but the small requests of the generic
// netlink exchanges.
#ifndef CORVANE_BENCH_RAW_NETLINK_H_
#define CORVANE_BENCH_RAW_NETLINK_H_

#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::bench {

inline constexpr size_t kNetlinkReceiveBuffer = 64 * 1024;

// Binds a netlink socket to a port the kernel chooses, and tells it.
inline bool BindNetlink(int fd, uint32_t* portId) {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return false;
  }
  *portId = sa.nl_pid;
  return true;
}

// A netlink socket of `protocol`, bound, with its port id; -1 on a failure.
inline int OpenNetlink(int protocol, uint32_t* portId) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  if (!BindNetlink(fd, portId)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A request of a header and one fixed part.
template <typename Body>
bool SendRequest(int fd, uint16_t type, uint16_t flags, uint32_t seq, uint32_t portId,
                 const Body& body) {
  struct {
    nlmsghdr h;
    Body b;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = flags;
  req.h.nlmsg_seq = seq;
  req.h.nlmsg_pid = portId;
  req.b = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof req);
}

// A request of a header, a fixed part and attributes already laid out.
inline bool SendRaw(int fd, uint16_t type, uint16_t flags, uint32_t seq, uint32_t portId,
                    const void* body, size_t len) {
  std::vector<unsigned char> req(sizeof(nlmsghdr) + len);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(req.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = portId;
  std::memcpy(req.data(), &h, sizeof h);
  std::memcpy(req.data() + sizeof h, body, len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(req.size());
}

// Reads datagrams into `buf` until the dump ends, calling onMessage for every
// message that is neither NLMSG_DONE nor NLMSG_ERROR. False on a failure.
template <typename OnMessage>
bool ReceiveDump(int fd, unsigned char* buf, size_t size, OnMessage onMessage) {
  for (;;) {
    const ssize_t n = recv(fd, buf, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    const size_t len = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - off) return false;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      onMessage(h);
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0) return true;
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
}

// The payload of attribute `type` among the attributes at [at, end), or null.
inline const unsigned char* FindAttr(const unsigned char* at, const unsigned char* end,
                                     uint16_t type, uint16_t* len) {
  while (end - at >= 4) {
    uint16_t l = 0;
    uint16_t t = 0;
    std::memcpy(&l, at, 2);
    std::memcpy(&t, at + 2, 2);
    if (l < 4 || l > end - at) return nullptr;
    if ((t & NLA_TYPE_MASK) == type) {
      *len = static_cast<uint16_t>(l - 4);
      return at + 4;
    }
    at += (l + 3) & ~3;
  }
  return nullptr;
}

// One attribute: header and payload, padded.
inline void PutAttr(std::vector<unsigned char>& b, uint16_t type, const void* data, uint16_t len) {
  const uint16_t l = static_cast<uint16_t>(4 + len);
  const size_t at = b.size();
  b.resize(at + ((l + 3) & ~3));
  std::memcpy(b.data() + at, &l, 2);
  std::memcpy(b.data() + at + 2, &type, 2);
  std::memcpy(b.data() + at + 4, data, len);
}

// On a bound generic netlink socket: the ethtool family looked up, then one
// link modes dump in compact bitsets read to its end. The count of its
// messages, or -1 on a failure.
inline long DumpLinkModes(int fd, uint32_t portId, uint32_t seq, unsigned char* buf, size_t size) {
  std::vector<unsigned char> body(GENL_HDRLEN);
  body[0] = CTRL_CMD_GETFAMILY;
  body[1] = 1;
  PutAttr(body, CTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME, sizeof ETHTOOL_GENL_NAME);
  uint16_t family = 0;
  if (!SendRaw(fd, GENL_ID_CTRL, NLM_F_REQUEST, seq, portId, body.data(), body.size()) ||
      !ReceiveDump(fd, buf, size,
                   [&](nlmsghdr* h) {
                     const auto* p = static_cast<const unsigned char*>(NLMSG_DATA(h)) + GENL_HDRLEN;
                     uint16_t len = 0;
                     const unsigned char* id =
                         FindAttr(p, reinterpret_cast<const unsigned char*>(h) + h->nlmsg_len,
                                  CTRL_ATTR_FAMILY_ID, &len);
                     if (id != nullptr && len == 2) std::memcpy(&family, id, 2);
                   }) ||
      family == 0) {
    return -1;
  }
  std::vector<unsigned char> header;
  const uint32_t compact = ETHTOOL_FLAG_COMPACT_BITSETS;
  PutAttr(header, ETHTOOL_A_HEADER_FLAGS, &compact, sizeof compact);
  body.assign(GENL_HDRLEN, 0);
  body[0] = ETHTOOL_MSG_LINKMODES_GET;
  body[1] = ETHTOOL_GENL_VERSION;
  PutAttr(body, ETHTOOL_A_LINKMODES_HEADER | NLA_F_NESTED, header.data(),
          static_cast<uint16_t>(header.size()));
  long messages = 0;
  if (!SendRaw(fd, family, NLM_F_REQUEST | NLM_F_DUMP, seq + 1, portId, body.data(), body.size()) ||
      !ReceiveDump(fd, buf, size, [&](nlmsghdr*) { ++messages; })) {
    return -1;
  }
  return messages;
}

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_RAW_NETLINK_H_
