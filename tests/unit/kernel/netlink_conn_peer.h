// NetlinkConnTestPeer: connections without a socket that answer each request
// with datagrams the test made, and the requests they were sent.
#ifndef CORVANE_TESTS_UNIT_KERNEL_NETLINK_CONN_PEER_H_
#define CORVANE_TESTS_UNIT_KERNEL_NETLINK_CONN_PEER_H_

#include <linux/netlink.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kernel/genetlink.h"
#include "kernel/netlink.h"
#include "kernel/sock_diag.h"

namespace corvane::kernel {

class NetlinkConnTestPeer {
 public:
  // replies[n]: the datagrams that answer the n-th request.
  using Replies = std::vector<std::vector<std::vector<uint8_t>>>;

  static RtnlConn Rtnl(uint32_t pid, uint32_t seq, Replies replies) {
    return RtnlConn(NetlinkConn::Replaying(NETLINK_ROUTE, pid, seq, std::move(replies)));
  }
  static GenlConn Genl(uint32_t pid, uint32_t seq, Replies replies) {
    return GenlConn(NetlinkConn::Replaying(NETLINK_GENERIC, pid, seq, std::move(replies)));
  }
  static SockDiagConn SockDiag(uint32_t pid, uint32_t seq, Replies replies) {
    return SockDiagConn(NetlinkConn::Replaying(NETLINK_SOCK_DIAG, pid, seq, std::move(replies)));
  }
  static const std::vector<std::vector<uint8_t>>& Requests(const NetlinkConn& conn) {
    return conn.SentRequests();
  }
};

}  // namespace corvane::kernel

#endif  // CORVANE_TESTS_UNIT_KERNEL_NETLINK_CONN_PEER_H_
