// The rtnetlink exchange: one request on a raw NETLINK_ROUTE socket and every
// reply to it, read to the end of a multi-part dump and validated.
//
// The receive side is split into pure steps over bytes (SplitMessages,
// CheckMessages, ExpectMore, FinishReplies, bundled in ReplyReader) so that every
// failure text can be checked without a socket. RtnlConn owns one socket; each
// caller opens its own and closes it (by destruction) within its own call, so
// nothing is shared between overlapping scrapes.
//
// Failure texts: "socket: ...", "bind: ...", "getsockname: ..." for the set-up,
// "netlink send: ...", "netlink receive: ..." and "netlink validate: ..." for
// the exchange; system errors keep their errno as the cause.
//
// Thread-safety: the functions are pure; an RtnlConn must not be used by two
// threads at once.
#ifndef CORVANE_KERNEL_NETLINK_H_
#define CORVANE_KERNEL_NETLINK_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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

// The request bytes: a 16-byte header (length, type, flags, seq, pid) and `body`.
std::vector<uint8_t> BuildRequest(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid,
                                  std::span<const uint8_t> body);

// Splits one datagram into messages, each starting at a multiple of 4, while at
// least 16 bytes remain. A length below 16 or past the end of the datagram fails
// with "netlink receive: " and the text of EINVAL.
util::Result<std::vector<NetlinkMessage>> SplitMessages(std::span<const uint8_t> datagram);

// Fails on an error reply (NLMSG_ERROR, or a multi-part NLMSG_DONE with a
// payload) whose code is non-zero or missing; the kernel's extended
// acknowledgement, when present, is appended as ", offset: N, message: "...".
util::Result<void> CheckMessages(std::span<const NetlinkMessage> messages);

// True when the datagram's messages are multi-part and the last is not NLMSG_DONE.
bool ExpectMore(std::span<const NetlinkMessage> messages);

// Drops a final multi-part NLMSG_DONE and checks every remaining message's
// sequence number and (when both are non-zero) port ID against the request's.
util::Result<void> FinishReplies(std::vector<NetlinkMessage>& messages, uint32_t seq, uint32_t pid);

// The receive side of one request: datagrams go in one by one until it says
// that the reply is complete; then Finish validates and hands out the messages.
class ReplyReader {
 public:
  ReplyReader(uint32_t seq, uint32_t pid) : seq_(seq), pid_(pid) {}

  // Takes one whole datagram; true when another one must be read.
  util::Result<bool> Add(std::span<const uint8_t> datagram);

  util::Result<std::vector<NetlinkMessage>> Finish() &&;

 private:
  uint32_t seq_;
  uint32_t pid_;
  std::vector<NetlinkMessage> messages_;
};

// A raw NETLINK_ROUTE socket bound to a kernel-assigned port ID, with its own
// sequence counter starting at a random value. Closed on destruction.
class RtnlConn {
 public:
  static util::Result<RtnlConn> Open();

  RtnlConn(RtnlConn&&) noexcept = default;
  RtnlConn& operator=(RtnlConn&&) noexcept = default;
  RtnlConn(const RtnlConn&) = delete;
  RtnlConn& operator=(const RtnlConn&) = delete;

  // Sends one request with the next sequence number and returns every reply.
  util::Result<std::vector<NetlinkMessage>> Execute(uint16_t type, uint16_t flags,
                                                    std::span<const uint8_t> body);

  uint32_t Pid() const { return pid_; }

 private:
  RtnlConn(util::UniqueFd fd, uint32_t pid, uint32_t seq)
      : fd_(std::move(fd)), pid_(pid), seq_(seq) {}
  util::Result<void> ReceiveDatagram(std::vector<uint8_t>& buffer, size_t* size);

  util::UniqueFd fd_;
  uint32_t pid_ = 0;
  uint32_t seq_ = 0;
};

// Walks route attributes (4-byte header: length, type; data padded to 4 bytes).
// Next() yields attributes until the area ends or an attribute is malformed.
class AttributeWalker {
 public:
  explicit AttributeWalker(std::span<const uint8_t> area) : area_(area) {}

  struct Attribute {
    uint16_t type;  // the low 14 bits: the nested and byte-order flags removed
    std::span<const uint8_t> data;
  };

  // False at the end of the area or at a malformed attribute; then
  // TooShort() says whether 1 to 3 bytes were left over at a boundary and
  // Malformed() whether an attribute's length was below 4 or past the end.
  bool Next(Attribute* attr);
  bool TooShort() const { return tooShort_; }
  bool Malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> area_;
  size_t pos_ = 0;
  bool tooShort_ = false;
  bool malformed_ = false;
};

// Host-order integers at an offset of a byte span (the caller checks the size).
uint16_t LoadU16(std::span<const uint8_t> b, size_t offset);
uint32_t LoadU32(std::span<const uint8_t> b, size_t offset);
uint64_t LoadU64(std::span<const uint8_t> b, size_t offset);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_NETLINK_H_
