// The sums of the sockets collector, taken socket by socket while a dump is
// received, so that nothing of a socket is kept once it is counted.
//
// TCP: the number of sockets in each state, the queued bytes of the sockets
// that are not listening, and per listening address and port the accept
// queues and their limits. UDP: the number of sockets, and per bound address
// and port the queued bytes and the drops. Sockets whose labels would be the
// same (a SO_REUSEPORT group, sockets bound to one address on several
// devices, an address without a zone) are summed into one series: a series is
// keyed by the family, the address, the port, and the interface only for an
// address that needs a zone (sockets_address.h).
//
// A bound keeps the first series in key order (IPv4 before IPv6, then the
// address bytes, the port and the zone's interface index), so that a host
// with more ports than the bound serves the same series from scrape to scrape.
//
// Thread-safety: values; a tally belongs to one scrape.
#ifndef CORVANE_COLLECTORS_SOCKETS_TALLY_H_
#define CORVANE_COLLECTORS_SOCKETS_TALLY_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kernel/sock_diag.h"

namespace corvane::collectors {

// The key of a per-port series.
struct PortKey {
  uint8_t family = 0;  // AF_INET sorts before AF_INET6
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  uint32_t zone = 0;  // the interface index, for an address that needs a zone; else 0

  auto operator<=>(const PortKey&) const = default;
};

// The key of a socket's local end.
PortKey LocalPortKey(const kernel::InetDiagMessage& socket);

// Two sums per series: the queue and the limit of a listener, the queued
// bytes and the drops of a UDP port.
struct PortSums {
  uint64_t first = 0;
  uint64_t second = 0;
};

struct PortSeries {
  PortKey key;
  PortSums sums;
};

class PortTable {
 public:
  void Add(const PortKey& key, uint64_t first, uint64_t second);

  // The first `bound` series in key order (every series when `bound` is 0),
  // and how many were left out.
  struct Kept {
    std::vector<PortSeries> series;
    size_t omitted = 0;
  };
  Kept TakeFirst(size_t bound) const;

  size_t Size() const { return sums_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const PortKey& key) const;
  };
  std::unordered_map<PortKey, PortSums, KeyHash> sums_;
};

// The TCP states by their number, TCP_ESTABLISHED (1) to TCP_CLOSING (11).
inline constexpr size_t kTcpStateCount = 11;

struct TcpTally {
  std::array<uint64_t, kTcpStateCount + 1> states{};  // index 0 unused
  uint64_t receiveQueued = 0;
  uint64_t transmitQueued = 0;
  PortTable listeners;  // accept queue, backlog

  // Counts one socket. A state that the kernel does not define is passed
  // over; a request socket counts as TCP_SYN_RECV.
  void Add(const kernel::InetDiagMessage& socket);
};

struct UdpTally {
  uint64_t sockets = 0;
  PortTable ports;  // queued bytes, drops

  void Add(const kernel::InetDiagMessage& socket);
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SOCKETS_TALLY_H_
