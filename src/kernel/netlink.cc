/*
 * Carries out one rtnetlink request at a time and returns its validated replies. Execute builds
 * the request, sends it, and then alternates ReceiveDatagram with ReplyReader::Add, which splits
 * the datagram, looks for an error code and says whether more is to come. Finish runs once after
 * the last datagram, because the sequence and port checks cover the collected list as a whole. A
 * failure on the way ends the exchange and drops the replies gathered so far. The byte loaders
 * check no bounds, so the code that calls them tests the size first.
 */
#include "kernel/netlink.h"

#include <linux/netlink.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/quote.h"

namespace corvane::kernel {

namespace {

// Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

util::Error ReceiveError(int errnum) { return util::SystemError(errnum, "netlink receive"); }

// The extended acknowledgement of an error reply: the attributes that follow the
// code (and, for NLMSG_ERROR, the echoed request). Malformed attributes end the
// walk; what was read before them is kept.
struct ExtendedAck {
  std::string message;
  uint32_t offset = 0;
};

ExtendedAck ReadExtendedAck(const NetlinkMessage& m) {
  ExtendedAck ack;
  size_t start = sizeof(int32_t);
  if (m.type == NLMSG_ERROR) {
    // The echoed request: its header only when the kernel capped it, else whole.
    if (m.data.size() < start + kNetlinkHeaderLen) return ack;
    size_t echoed = kNetlinkHeaderLen;
    if ((m.flags & NLM_F_CAPPED) == 0) {
      // The echoed header begins with its own total length. The lower bound keeps a bogus small
      // length from placing the start inside that header. A request of 32 bytes gives 4 + 32 = 36.
      echoed = std::max<size_t>(LoadU32(m.data, start), kNetlinkHeaderLen);
    }
    start = Align4(start + echoed);
  }
  // An echoed length past the end lands here and yields an empty acknowledgement, so subspan is
  // not given an offset beyond the data.
  if (start >= m.data.size()) return ack;
  AttributeWalker walker(std::span<const uint8_t>(m.data).subspan(start));
  AttributeWalker::Attribute attr;
  while (walker.Next(&attr)) {
    if (attr.type == NLMSGERR_ATTR_MSG) {
      std::string_view text(reinterpret_cast<const char*>(attr.data.data()), attr.data.size());
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      ack.message = std::string(text);
    } else if (attr.type == NLMSGERR_ATTR_OFFS && attr.data.size() == sizeof(uint32_t)) {
      ack.offset = LoadU32(attr.data, 0);
    }
  }
  return ack;
}

// A random start keeps a late reply to an earlier socket of the same port ID
// from passing for a reply to this one. Without entropy (never on a running
// system) the clock still makes consecutive sockets differ.
uint32_t RandomSequence() {
  uint32_t seq = 0;
  if (::getrandom(&seq, sizeof seq, GRND_NONBLOCK) == sizeof seq) return seq;
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// memcpy because the bytes at the offset need not be aligned for the integer type.
uint16_t LoadU16(std::span<const uint8_t> b, size_t offset) {
  uint16_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

uint32_t LoadU32(std::span<const uint8_t> b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

uint64_t LoadU64(std::span<const uint8_t> b, size_t offset) {
  uint64_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

bool AttributeWalker::Next(Attribute* attr) {
  // Both flags are sticky: once one is set, further calls keep returning false.
  if (tooShort_ || malformed_ || pos_ >= area_.size()) return false;
  const size_t left = area_.size() - pos_;
  if (left < 4) {
    tooShort_ = true;
    return false;
  }
  const uint16_t len = LoadU16(area_, pos_);
  // The length counts the 4-byte header, so 4 means empty data; a smaller one would turn len - 4
  // below into a huge size.
  if (len < 4 || len > left) {
    malformed_ = true;
    return false;
  }
  attr->type = LoadU16(area_, pos_ + 2) & NLA_TYPE_MASK;
  attr->data = area_.subspan(pos_ + 4, len - 4);
  // The last attribute may lack its padding. With 5 bytes left and a length of 5, pos_ moves on by
  // 8, past the end, which the test at the top takes as a normal end.
  pos_ += Align4(len);
  return true;
}

std::vector<uint8_t> BuildRequest(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid,
                                  std::span<const uint8_t> body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(kNetlinkHeaderLen + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  header.nlmsg_pid = pid;
  std::vector<uint8_t> out(kNetlinkHeaderLen + body.size());
  std::memcpy(out.data(), &header, kNetlinkHeaderLen);
  // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + kNetlinkHeaderLen, body.data(), body.size());
  return out;
}

util::Result<std::vector<NetlinkMessage>> SplitMessages(std::span<const uint8_t> datagram) {
  std::vector<NetlinkMessage> messages;
  size_t pos = 0;
  // The position test must come first: rounding up can carry pos past the end, and the unsigned
  // subtraction would then wrap. A tail shorter than a header is ignored.
  while (pos < datagram.size() && datagram.size() - pos >= kNetlinkHeaderLen) {
    const uint32_t len = LoadU32(datagram, pos);
    if (len < kNetlinkHeaderLen || len > datagram.size() - pos) return ReceiveError(EINVAL);
    NetlinkMessage m;
    m.type = LoadU16(datagram, pos + 4);
    m.flags = LoadU16(datagram, pos + 6);
    m.seq = LoadU32(datagram, pos + 8);
    m.pid = LoadU32(datagram, pos + 12);
    // The payload is copied, so the messages outlive the receive buffer, which is reused for the
    // next datagram.
    m.data.assign(datagram.begin() + pos + kNetlinkHeaderLen, datagram.begin() + pos + len);
    messages.push_back(std::move(m));
    pos += Align4(len);
  }
  return messages;
}

util::Result<void> CheckMessages(std::span<const NetlinkMessage> messages) {
  for (const NetlinkMessage& m : messages) {
    const bool carriesCode =
        m.type == NLMSG_ERROR ||
        (m.type == NLMSG_DONE && (m.flags & NLM_F_MULTI) != 0 && !m.data.empty());
    if (!carriesCode) continue;
    if (m.data.size() < sizeof(int32_t)) {
      return util::Error("netlink receive: not enough data for netlink error code");
    }
    // The kernel sends errors as negative errno values, so -19 becomes errnum 19.
    const int32_t code = static_cast<int32_t>(LoadU32(m.data, 0));
    if (code == 0) continue;
    // Negated in unsigned arithmetic: INT32_MIN has no positive counterpart.
    const int errnum = static_cast<int>(0u - static_cast<uint32_t>(code));
    util::Error error = ReceiveError(errnum);
    if ((m.flags & NLM_F_ACK_TLVS) != 0) {
      const ExtendedAck ack = ReadExtendedAck(m);
      if (!ack.message.empty() || ack.offset != 0) {
        error = util::Wrap(error, "{}, offset: {}, message: {}", error, ack.offset,
                           util::Quote(ack.message));
      }
    }
    return error;
  }
  return {};
}

bool ExpectMore(std::span<const NetlinkMessage> messages) {
  if (messages.empty()) return false;
  bool multi = false;
  // One multi-part message is enough to mark the datagram as part of a dump; without it a single
  // datagram is the whole reply.
  for (const NetlinkMessage& m : messages) multi = multi || (m.flags & NLM_F_MULTI) != 0;
  return multi && messages.back().type != NLMSG_DONE;
}

util::Result<void> FinishReplies(std::vector<NetlinkMessage>& messages, uint32_t seq,
                                 uint32_t pid) {
  // This ending carries no reply of its own; left in, it would be counted by callers that check
  // the number of replies.
  if (!messages.empty() && messages.back().type == NLMSG_DONE &&
      (messages.back().flags & NLM_F_MULTI) != 0) {
    messages.pop_back();
  }
  for (const NetlinkMessage& m : messages) {
    if (m.seq != seq) return util::Error("netlink validate: mismatched sequence in netlink reply");
    if (pid != 0 && m.pid != 0 && m.pid != pid) {
      return util::Error("netlink validate: mismatched PID in netlink reply");
    }
  }
  return {};
}

util::Result<bool> ReplyReader::Add(std::span<const uint8_t> datagram) {
  auto messages = SplitMessages(datagram);
  if (!messages) return messages.error();
  // Checked before anything is stored, so an error datagram adds nothing to messages_.
  if (auto checked = CheckMessages(*messages); !checked) return checked.error();
  const bool more = ExpectMore(*messages);
  for (NetlinkMessage& m : *messages) messages_.push_back(std::move(m));
  return more;
}

util::Result<std::vector<NetlinkMessage>> ReplyReader::Finish() && {
  if (auto finished = FinishReplies(messages_, seq_, pid_); !finished) return finished.error();
  return std::move(messages_);
}

util::Result<RtnlConn> RtnlConn::Open() {
  util::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return util::SystemError(errno, "socket");
  // A zero nl_pid makes the kernel choose a free port ID at bind; getsockname then reads it back
  // for the reply check.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Each failure is built before fd closes the socket: errno is still the failed call's.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return util::SystemError(errno, "bind");
  }
  socklen_t addrLen = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    return util::SystemError(errno, "getsockname");
  }
  return RtnlConn(std::move(fd), addr.nl_pid, RandomSequence());
}

util::Result<void> RtnlConn::ReceiveDatagram(std::vector<uint8_t>& buffer, size_t* size) {
  // Peek until the buffer holds the whole datagram, then read it for real.
  for (;;) {
    // Set up anew on each pass, since resize below may move the buffer.
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_.Get(), &msg, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReceiveError(errno);
    }
    if ((msg.msg_flags & MSG_TRUNC) == 0) break;
    // Doubling needs a non-empty buffer: 32768 becomes 65536, but 0 would stay 0 and loop forever.
    buffer.resize(buffer.size() * 2);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReceiveError(errno);
    }
    *size = static_cast<size_t>(n);
    return {};
  }
}

util::Result<std::vector<NetlinkMessage>> RtnlConn::Execute(uint16_t type, uint16_t flags,
                                                            std::span<const uint8_t> body) {
  // Incremented before use, so successive requests on one connection get different numbers and
  // FinishReplies can tell a stale reply.
  const uint32_t seq = ++seq_;
  const std::vector<uint8_t> request = BuildRequest(type, flags, seq, pid_, body);
  // Port ID 0, left by the zeroing, addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_.Get(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) break;
    if (errno != EINTR) return util::SystemError(errno, "netlink send");
  }
  ReplyReader reader(seq, pid_);
  // The kernel fills each datagram of a dump up to the largest receive buffer
  // it has seen on the socket, at most 32 KiB: a page-sized buffer would get
  // two link messages per datagram, and two system calls for every two links.
  constexpr size_t kDumpBufferSize = 32 * 1024;
  std::vector<uint8_t> buffer(kDumpBufferSize);
  for (;;) {
    size_t size = 0;
    if (auto received = ReceiveDatagram(buffer, &size); !received) return received.error();
    auto more = reader.Add(std::span<const uint8_t>(buffer.data(), size));
    if (!more) return more.error();
    if (!*more) break;
  }
  return std::move(reader).Finish();
}

}  // namespace corvane::kernel
