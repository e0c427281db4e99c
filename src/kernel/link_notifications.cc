/*
 * Turns the kernel's link announcements into a list of interface indices for a caller that polls.
 * Open builds a non-blocking socket and subscribes it; Drain then empties the queue through one
 * reused buffer and passes the datagrams that fit to ReadLinkChanges, which appends to a single
 * LinkChanges. Indices found before a loss stay in the result, so `lost` has to be looked at
 * first.
 */
#include "kernel/link_notifications.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "kernel/attributes.h"
#include "util/error.h"

namespace corvane::kernel {

namespace {

constexpr size_t kHeaderLen = 16;
constexpr size_t kIfInfoLen = 16;
// Larger than any one link message the kernel sends (if_nlmsg_size() is a few
// KiB), so that a datagram is never cut.
constexpr size_t kBufferSize = 32 * 1024;

constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

void ReadLinkChanges(std::span<const uint8_t> datagram, LinkChanges* changes) {
  size_t pos = 0;
  // The first test guards the subtraction: padding can carry pos past the end. A 33-byte message
  // that fills its datagram moves pos to 36, and 33 - 36 would wrap to a huge size_t.
  while (pos < datagram.size() && datagram.size() - pos >= kHeaderLen) {
    const uint32_t len = LoadU32(datagram, pos);
    // A length below the header must stop the walk: with 0, pos would never advance.
    if (len < kHeaderLen || len > datagram.size() - pos) {
      changes->lost = true;
      return;
    }
    const uint16_t type = LoadU16(datagram, pos + 4);
    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
      if (len < kHeaderLen + kIfInfoLen) {
        changes->lost = true;
        return;
      }
      // ifi_index sits 4 bytes into the ifinfomsg, so at byte 20 of the message.
      changes->indices.push_back(static_cast<int32_t>(LoadU32(datagram, pos + kHeaderLen + 4)));
    }
    pos += Align4(len);
  }
}

LinkNotifications::LinkNotifications(util::UniqueFd fd)
    : fd_(std::move(fd)), buffer_(kBufferSize) {}

util::Result<LinkNotifications> LinkNotifications::Open(int receiveBuffer) {
  // Non-blocking, since Drain recognises an empty queue by EAGAIN.
  util::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return util::SystemError(errno, "socket");
  if (receiveBuffer > 0 &&
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    return util::SystemError(errno, "setsockopt");
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return util::SystemError(errno, "bind");
  }
  const int group = RTNLGRP_LINK;
  if (::setsockopt(fd.Get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return util::SystemError(errno, "setsockopt");
  }
  return LinkNotifications(std::move(fd));
}

LinkChanges LinkNotifications::Drain() {
  LinkChanges changes;
  for (size_t datagrams = 0;; ++datagrams) {
    if (datagrams == kMaxDatagramsPerDrain) {
      changes.lost = true;
      return changes;
    }
    // With MSG_TRUNC, recv returns the datagram's full length even when the buffer holds less; the
    // size check below relies on it.
    const ssize_t n = ::recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changes;
      // ENOBUFS: the buffer overflowed; the socket goes on receiving after
      // saying so. Anything else leaves the socket's state unknown.
      changes.lost = true;
      if (errno == ENOBUFS) continue;
      return changes;
    }
    if (static_cast<size_t>(n) > buffer_.size()) {
      changes.lost = true;
      continue;
    }
    ReadLinkChanges(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)), &changes);
  }
}

}  // namespace corvane::kernel
