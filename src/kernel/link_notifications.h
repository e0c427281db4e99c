// LinkNotifications: the kernel's announcements of link changes (the
// rtnetlink group RTNLGRP_LINK) on a socket of their own, read without waiting.
//
// The kernel announces every link it registers, changes in a way it tells
// listeners about (flags, carrier, name, address, MTU, ... and an address set
// to the one the device already has; not every change: an alias is not) and
// unregisters, each as one RTM_NEWLINK or RTM_DELLINK message carrying the
// link's ifinfomsg. Drain hands out the
// interface indices announced since it was last called, or that some
// announcements were lost: when the socket's receive buffer overflowed (the
// kernel drops what does not fit and says so once, with ENOBUFS), on any other
// failure to read, and on a datagram that does not walk cleanly. A consumer
// that keeps state per link forgets all of it then.
//
// ReadLinkChanges is the step over one datagram's bytes, so that it is tested
// and fuzzed without a socket.
//
// Thread-safety: a LinkNotifications must not be used by two threads at once.
#ifndef CORVANE_KERNEL_LINK_NOTIFICATIONS_H_
#define CORVANE_KERNEL_LINK_NOTIFICATIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

// What a drain found.
struct LinkChanges {
  std::vector<int32_t> indices;  // in the order announced; an index may repeat
  bool lost = false;             // some announcements never arrived
};

// Adds to *changes the index of every RTM_NEWLINK and RTM_DELLINK message of
// one datagram; other message types are passed over. A message whose length
// is below its header or runs past the datagram, or a link message too short
// for its ifinfomsg, sets `lost`.
void ReadLinkChanges(std::span<const uint8_t> datagram, LinkChanges* changes);

class LinkNotifications {
 public:
  // The most datagrams one Drain reads; more queued than that counts as lost,
  // so that a flood of announcements cannot hold a scrape.
  static constexpr size_t kMaxDatagramsPerDrain = 4096;

  // A NETLINK_ROUTE socket of the calling thread's network namespace, joined
  // to RTNLGRP_LINK. `receiveBuffer`, when not 0, is its SO_RCVBUF (tests make
  // it overflow). Fails with "socket: ...", "bind: ..." or "setsockopt: ...".
  static util::Result<LinkNotifications> Open(int receiveBuffer = 0);

  // Everything announced since the last call (since Open, the first time).
  LinkChanges Drain();

 private:
  explicit LinkNotifications(util::UniqueFd fd);

  util::UniqueFd fd_;
  std::vector<uint8_t> buffer_;
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_LINK_NOTIFICATIONS_H_
