// The netlink exchange, for every family: one request on a raw netlink socket
// (NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_SOCK_DIAG, ...) and every reply to
// it, read to the end of a multi-part dump and validated.
//
// The receive side is a pure step over bytes (ReplyStream: one datagram at a
// time, checked whole, then its messages handed out as views into it) so that
// every failure text can be checked without a socket. ReplyReader collects
// copies on top of it for callers that want the reply whole. NetlinkConn owns
// one socket; a dump through Stream hands each message to a callback while it
// sits in the receive buffer, so a dump of any size never exists whole.
// RtnlConn is the NETLINK_ROUTE connection; each caller opens its own and
// closes it (by destruction) within its own call, so nothing is shared between
// overlapping scrapes.
//
// Failure texts: "socket: ...", "bind: ...", "getsockname: ..." for the set-up,
// "netlink send: ...", "netlink receive: ..." and "netlink validate: ..." for
// the exchange; system errors keep their errno as the cause.
//
// Thread-safety: the functions are pure; a connection must not be used by two
// threads at once.
#ifndef CORVANE_KERNEL_NETLINK_H_
#define CORVANE_KERNEL_NETLINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kernel/attributes.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

inline constexpr size_t kNetlinkHeaderLen = 16;

// One netlink message: the header fields and the payload after the header.
struct NetlinkMessage {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  std::vector<uint8_t> data;
};

// The same as a view into the datagram it came in; valid while that is.
struct NetlinkMessageView {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  std::span<const uint8_t> data;
};

// Takes one message of a reply; a failure ends the reply's reading with it.
using MessageHandler = std::function<util::Result<void>(const NetlinkMessageView&)>;

// What a whole reply said besides its messages.
struct ReplySummary {
  // Some message (the final NLMSG_DONE included) carried NLM_F_DUMP_INTR: the
  // set being dumped changed while it was dumped.
  bool interrupted = false;
};

// The request bytes: a 16-byte header (length, type, flags, seq, pid) and `body`.
std::vector<uint8_t> BuildRequest(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid,
                                  std::span<const uint8_t> body);

// The receive side of one request. Each datagram is checked whole before any
// of its messages is handed out:
//  1. its messages, each starting at a multiple of 4, while at least 16 bytes
//     remain: a length below 16 or past the end fails with "netlink receive: "
//     and the text of EINVAL;
//  2. error replies (NLMSG_ERROR, or a multi-part NLMSG_DONE with a payload)
//     whose code is non-zero or missing fail; the kernel's extended
//     acknowledgement, when present, is appended as ", offset: N, message: "...";
//  3. every message's sequence number and (when both are non-zero) port ID,
//     the final NLMSG_DONE's included, must be the request's.
// A datagram without NLM_F_MULTI is the whole reply; a multi-part reply ends
// at its NLMSG_DONE, which is not handed out.
class ReplyStream {
 public:
  ReplyStream(uint32_t seq, uint32_t pid) : seq_(seq), pid_(pid) {}

  // Takes one whole datagram and hands its messages to `handler` (none when it
  // is empty: they are checked and dropped); true when another datagram must
  // be read. The handler's failure is returned as it is.
  util::Result<bool> Add(std::span<const uint8_t> datagram, const MessageHandler& handler);

  bool Interrupted() const { return interrupted_; }
  // The reply's end was read: its last datagram, or an error reply.
  bool Ended() const { return ended_; }

 private:
  uint32_t seq_;
  uint32_t pid_;
  bool interrupted_ = false;
  bool ended_ = false;
};

// A ReplyStream that keeps a copy of every message: datagrams go in one by one
// until it says that the reply is complete; then Finish hands out the messages.
class ReplyReader {
 public:
  ReplyReader(uint32_t seq, uint32_t pid) : stream_(seq, pid) {}

  // Takes one whole datagram; true when another one must be read.
  util::Result<bool> Add(std::span<const uint8_t> datagram);

  util::Result<std::vector<NetlinkMessage>> Finish() &&;

  bool Ended() const { return stream_.Ended(); }

 private:
  ReplyStream stream_;
  std::vector<NetlinkMessage> messages_;
};

// A raw netlink socket of one protocol, bound to a kernel-assigned port ID,
// with its own sequence counter starting at a random value. Closed on
// destruction. A request whose reply was not read to its end (a handler
// stopped it, or it failed to validate) leaves the rest for the next request
// to discard first.
class NetlinkConn {
 public:
  static util::Result<NetlinkConn> Open(int protocol);
  // A netlink socket of `protocol` opened elsewhere (in another network
  // namespace, say: it stays in the one it was made in), bound here.
  static util::Result<NetlinkConn> Adopt(util::UniqueFd fd, int protocol);

  NetlinkConn(NetlinkConn&&) noexcept;
  NetlinkConn& operator=(NetlinkConn&&) noexcept;
  NetlinkConn(const NetlinkConn&) = delete;
  NetlinkConn& operator=(const NetlinkConn&) = delete;
  ~NetlinkConn();

  // Sends one request with the next sequence number and returns every reply.
  util::Result<std::vector<NetlinkMessage>> Execute(uint16_t type, uint16_t flags,
                                                    std::span<const uint8_t> body);

  // Sends one request and hands every reply message to `handler` as it is
  // received, as a view into the receive buffer (valid during the call only).
  util::Result<ReplySummary> Stream(uint16_t type, uint16_t flags, std::span<const uint8_t> body,
                                    const MessageHandler& handler);

  uint32_t Pid() const { return pid_; }
  int Protocol() const { return protocol_; }

 private:
  friend class NetlinkConnTestPeer;
  struct Replay;

  NetlinkConn(util::UniqueFd fd, int protocol, uint32_t pid, uint32_t seq);

  // For tests: a connection without a socket that answers its n-th request
  // with the datagrams replies[n] (none when there are fewer), and the
  // requests it was sent.
  static NetlinkConn Replaying(int protocol, uint32_t pid, uint32_t seq,
                               std::vector<std::vector<std::vector<uint8_t>>> replies);
  const std::vector<std::vector<uint8_t>>& SentRequests() const;

  // Sends the request; its sequence number.
  util::Result<uint32_t> Send(uint16_t type, uint16_t flags, std::span<const uint8_t> body);
  // One datagram into buffer_; its size.
  util::Result<size_t> ReceiveDatagram();
  // Datagrams into `take` (a ReplyReader or a ReplyStream's Add) until the reply ends.
  template <typename Take>
  util::Result<void> ReceiveReply(Take&& take);
  // Discards what is left of an earlier reply.
  void DiscardUnread();

  util::UniqueFd fd_;
  int protocol_ = 0;
  uint32_t pid_ = 0;
  uint32_t seq_ = 0;
  bool unread_ = false;  // the last reply was not read to its end
  std::vector<uint8_t> buffer_;
  std::unique_ptr<Replay> replay_;  // only on a replaying connection
};

// The NETLINK_ROUTE connection of rtnetlink.
class RtnlConn : public NetlinkConn {
 public:
  static util::Result<RtnlConn> Open();
  // A NETLINK_ROUTE socket opened elsewhere (NetlinkConn::Adopt).
  static util::Result<RtnlConn> Adopt(util::UniqueFd fd);

 private:
  friend class NetlinkConnTestPeer;
  explicit RtnlConn(NetlinkConn conn) : NetlinkConn(std::move(conn)) {}
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_NETLINK_H_
