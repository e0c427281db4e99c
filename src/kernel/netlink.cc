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

// The kernel fills each datagram of a dump up to the largest receive buffer it
// has seen on the socket, at most 32 KiB: a page-sized buffer would get two
// link messages per datagram, and two system calls for every two links.
constexpr size_t kDumpBufferSize = 32 * 1024;

util::Error ReceiveError(int errnum) { return util::SystemError(errnum, "netlink receive"); }

NetlinkMessageView ViewAt(std::span<const uint8_t> datagram, size_t pos) {
  NetlinkMessageView m;
  const uint32_t len = LoadU32(datagram, pos);
  m.type = LoadU16(datagram, pos + 4);
  m.flags = LoadU16(datagram, pos + 6);
  m.seq = LoadU32(datagram, pos + 8);
  m.pid = LoadU32(datagram, pos + 12);
  m.data = datagram.subspan(pos + kNetlinkHeaderLen, len - kNetlinkHeaderLen);
  return m;
}

// Calls fn(message) for each message of a datagram whose lengths were checked.
template <typename Fn>
bool EachMessage(std::span<const uint8_t> datagram, Fn&& fn) {
  for (size_t pos = 0; pos < datagram.size() && datagram.size() - pos >= kNetlinkHeaderLen;
       pos += Align4(LoadU32(datagram, pos))) {
    if (!fn(ViewAt(datagram, pos))) return false;
  }
  return true;
}

util::Result<void> CheckLengths(std::span<const uint8_t> datagram) {
  size_t pos = 0;
  while (pos < datagram.size() && datagram.size() - pos >= kNetlinkHeaderLen) {
    const uint32_t len = LoadU32(datagram, pos);
    if (len < kNetlinkHeaderLen || len > datagram.size() - pos) return ReceiveError(EINVAL);
    pos += Align4(len);
  }
  return {};
}

// The extended acknowledgement of an error reply: the attributes that follow the
// code (and, for NLMSG_ERROR, the echoed request). Malformed attributes end the
// walk; what was read before them is kept.
struct ExtendedAck {
  std::string message;
  uint32_t offset = 0;
};

ExtendedAck ReadExtendedAck(const NetlinkMessageView& m) {
  ExtendedAck ack;
  size_t start = sizeof(int32_t);
  if (m.type == NLMSG_ERROR) {
    // The echoed request: its header only when the kernel capped it, else whole.
    if (m.data.size() < start + kNetlinkHeaderLen) return ack;
    size_t echoed = kNetlinkHeaderLen;
    if ((m.flags & NLM_F_CAPPED) == 0) {
      echoed = std::max<size_t>(LoadU32(m.data, start), kNetlinkHeaderLen);
    }
    start = Align4(start + echoed);
  }
  if (start >= m.data.size()) return ack;
  AttributeWalker walker(m.data.subspan(start));
  Attribute attr;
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

bool CarriesCode(const NetlinkMessageView& m) {
  return m.type == NLMSG_ERROR ||
         (m.type == NLMSG_DONE && (m.flags & NLM_F_MULTI) != 0 && !m.data.empty());
}

util::Result<void> CheckCode(const NetlinkMessageView& m) {
  if (m.data.size() < sizeof(int32_t)) {
    return util::Error("netlink receive: not enough data for netlink error code");
  }
  const int32_t code = static_cast<int32_t>(LoadU32(m.data, 0));
  if (code == 0) return {};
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

// A random start keeps a late reply to an earlier socket of the same port ID
// from passing for a reply to this one. Without entropy (never on a running
// system) the clock still makes consecutive sockets differ.
uint32_t RandomSequence() {
  uint32_t seq = 0;
  if (::getrandom(&seq, sizeof seq, GRND_NONBLOCK) == sizeof seq) return seq;
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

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

util::Result<bool> ReplyStream::Add(std::span<const uint8_t> datagram,
                                    const MessageHandler& handler) {
  if (auto lengths = CheckLengths(datagram); !lengths) return lengths.error();

  std::optional<util::Error> failure;
  bool multi = false;
  EachMessage(datagram, [&](const NetlinkMessageView& m) {
    multi = multi || (m.flags & NLM_F_MULTI) != 0;
    interrupted_ = interrupted_ || (m.flags & NLM_F_DUMP_INTR) != 0;
    if (!CarriesCode(m)) return true;
    if (auto checked = CheckCode(m); !checked) failure = checked.error();
    return !failure;
  });
  if (failure) {
    ended_ = true;  // nothing follows an error reply
    return *std::move(failure);
  }

  // The messages of this reply: up to the end of a multi-part one, whose
  // NLMSG_DONE must be this request's too (a late one of an earlier request
  // would end this reply early).
  bool sawEnd = false;
  EachMessage(datagram, [&](const NetlinkMessageView& m) {
    if (m.seq != seq_) {
      failure = util::Error("netlink validate: mismatched sequence in netlink reply");
    } else if (pid_ != 0 && m.pid != 0 && m.pid != pid_) {
      failure = util::Error("netlink validate: mismatched PID in netlink reply");
    }
    sawEnd = multi && m.type == NLMSG_DONE;
    return !failure && !sawEnd;
  });
  if (failure) return *std::move(failure);
  ended_ = !multi || sawEnd;

  if (handler) {
    EachMessage(datagram, [&](const NetlinkMessageView& m) {
      if (multi && m.type == NLMSG_DONE) return false;
      if (auto taken = handler(m); !taken) failure = taken.error();
      return !failure;
    });
    if (failure) return *std::move(failure);
  }
  return !ended_;
}

util::Result<bool> ReplyReader::Add(std::span<const uint8_t> datagram) {
  return stream_.Add(datagram, [this](const NetlinkMessageView& m) -> util::Result<void> {
    NetlinkMessage copy;
    copy.type = m.type;
    copy.flags = m.flags;
    copy.seq = m.seq;
    copy.pid = m.pid;
    copy.data.assign(m.data.begin(), m.data.end());
    messages_.push_back(std::move(copy));
    return {};
  });
}

util::Result<std::vector<NetlinkMessage>> ReplyReader::Finish() && { return std::move(messages_); }

// The datagrams a replaying connection answers with, and what it was sent.
struct NetlinkConn::Replay {
  std::vector<std::vector<std::vector<uint8_t>>> replies;
  size_t nextReply = 0;
  std::vector<std::vector<uint8_t>> queue;  // of the current request
  size_t nextDatagram = 0;
  std::vector<std::vector<uint8_t>> requests;
};

NetlinkConn::NetlinkConn(util::UniqueFd fd, int protocol, uint32_t pid, uint32_t seq)
    : fd_(std::move(fd)), protocol_(protocol), pid_(pid), seq_(seq), buffer_(kDumpBufferSize) {}
NetlinkConn::NetlinkConn(NetlinkConn&&) noexcept = default;
NetlinkConn& NetlinkConn::operator=(NetlinkConn&&) noexcept = default;
NetlinkConn::~NetlinkConn() = default;

util::Result<NetlinkConn> NetlinkConn::Open(int protocol) {
  util::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd) return util::SystemError(errno, "socket");
  return Adopt(std::move(fd), protocol);
}

util::Result<NetlinkConn> NetlinkConn::Adopt(util::UniqueFd fd, int protocol) {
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
  return NetlinkConn(std::move(fd), protocol, addr.nl_pid, RandomSequence());
}

NetlinkConn NetlinkConn::Replaying(int protocol, uint32_t pid, uint32_t seq,
                                   std::vector<std::vector<std::vector<uint8_t>>> replies) {
  NetlinkConn conn(util::UniqueFd(), protocol, pid, seq);
  conn.replay_ = std::make_unique<Replay>();
  conn.replay_->replies = std::move(replies);
  return conn;
}

const std::vector<std::vector<uint8_t>>& NetlinkConn::SentRequests() const {
  static const std::vector<std::vector<uint8_t>> kNone;
  return replay_ ? replay_->requests : kNone;
}

void NetlinkConn::DiscardUnread() {
  unread_ = false;
  if (replay_) {
    replay_->queue.clear();
    return;
  }
  // Reading on makes the kernel produce the rest of a dump; once it is all
  // read, the socket has nothing left.
  while (::recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT) >= 0 || errno == EINTR) {
  }
}

util::Result<uint32_t> NetlinkConn::Send(uint16_t type, uint16_t flags,
                                         std::span<const uint8_t> body) {
  if (unread_) DiscardUnread();
  const uint32_t seq = ++seq_;
  std::vector<uint8_t> request = BuildRequest(type, flags, seq, pid_, body);
  if (replay_) {
    replay_->requests.push_back(std::move(request));
    replay_->queue.clear();
    replay_->nextDatagram = 0;
    if (replay_->nextReply < replay_->replies.size()) {
      replay_->queue = std::move(replay_->replies[replay_->nextReply]);
    }
    ++replay_->nextReply;
    return seq;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_.Get(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return seq;
    if (errno != EINTR) return util::SystemError(errno, "netlink send");
  }
}

util::Result<size_t> NetlinkConn::ReceiveDatagram() {
  if (replay_) {
    if (replay_->nextDatagram >= replay_->queue.size()) return ReceiveError(EAGAIN);
    const std::vector<uint8_t>& datagram = replay_->queue[replay_->nextDatagram++];
    if (datagram.size() > buffer_.size()) buffer_.resize(datagram.size());
    if (!datagram.empty()) std::memcpy(buffer_.data(), datagram.data(), datagram.size());
    return datagram.size();
  }
  // The datagram's true size first, so that the buffer can grow to hold it.
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReceiveError(errno);
    }
    if (static_cast<size_t>(n) > buffer_.size()) buffer_.resize(static_cast<size_t>(n));
    break;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReceiveError(errno);
    }
    return static_cast<size_t>(n);
  }
}

template <typename Take>
util::Result<void> NetlinkConn::ReceiveReply(Take&& take) {
  unread_ = true;
  for (;;) {
    auto size = ReceiveDatagram();
    if (!size) return size.error();
    auto more = take(std::span<const uint8_t>(buffer_.data(), *size));
    if (!more) return more.error();
    if (!*more) {
      unread_ = false;
      return {};
    }
  }
}

util::Result<std::vector<NetlinkMessage>> NetlinkConn::Execute(uint16_t type, uint16_t flags,
                                                               std::span<const uint8_t> body) {
  auto seq = Send(type, flags, body);
  if (!seq) return seq.error();
  ReplyReader reader(*seq, pid_);
  auto received = ReceiveReply([&](std::span<const uint8_t> d) { return reader.Add(d); });
  if (reader.Ended()) unread_ = false;
  if (!received) return received.error();
  return std::move(reader).Finish();
}

util::Result<ReplySummary> NetlinkConn::Stream(uint16_t type, uint16_t flags,
                                               std::span<const uint8_t> body,
                                               const MessageHandler& handler) {
  auto seq = Send(type, flags, body);
  if (!seq) return seq.error();
  ReplyStream stream(*seq, pid_);
  auto received = ReceiveReply([&](std::span<const uint8_t> d) { return stream.Add(d, handler); });
  if (stream.Ended()) unread_ = false;
  if (!received) return received.error();
  return ReplySummary{stream.Interrupted()};
}

util::Result<RtnlConn> RtnlConn::Open() {
  auto conn = NetlinkConn::Open(NETLINK_ROUTE);
  if (!conn) return conn.error();
  return RtnlConn(std::move(*conn));
}

util::Result<RtnlConn> RtnlConn::Adopt(util::UniqueFd fd) {
  auto conn = NetlinkConn::Adopt(std::move(fd), NETLINK_ROUTE);
  if (!conn) return conn.error();
  return RtnlConn(std::move(*conn));
}

}  // namespace corvane::kernel
