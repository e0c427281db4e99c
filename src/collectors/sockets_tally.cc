/*
 * Reduces each socket message to counters and per-port sums as it arrives. The TCP and UDP tallies
 * build a key with LocalPortKey and add to a hash table, which has no useful order; TakeFirst
 * sorts a copy and leaves the table as it was.
 */
#include "collectors/sockets_tally.h"

#include <algorithm>
#include <cstring>

#include "collectors/sockets_address.h"

namespace corvane::collectors {
namespace {

constexpr uint8_t kTcpSynRecv = 3;

uint64_t Mix(uint64_t x) {
  // splitmix64's finaliser: every input bit moves every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool KeyLess(const PortSeries& a, const PortSeries& b) { return a.key < b.key; }

}  // namespace

PortKey LocalPortKey(const kernel::InetDiagMessage& socket) {
  PortKey key;
  key.family = socket.family;
  key.address = socket.source;
  key.port = socket.sourcePort;
  if (NeedsZone(socket.family, socket.source)) key.zone = socket.interface;
  return key;
}

size_t PortTable::KeyHash::operator()(const PortKey& key) const {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, key.address.data(), sizeof high);
  std::memcpy(&low, key.address.data() + sizeof high, sizeof low);
  // The fields do not overlap: zone in bits 0 to 31, port in 32 to 47, family from 48.
  const uint64_t rest = (uint64_t{key.family} << 48) | (uint64_t{key.port} << 32) | key.zone;
  return static_cast<size_t>(Mix(high ^ Mix(low ^ Mix(rest))));
}

void PortTable::Add(const PortKey& key, uint64_t first, uint64_t second) {
  PortSums& sums = sums_[key];
  sums.first += first;
  sums.second += second;
}

PortTable::Kept PortTable::TakeFirst(size_t bound) const {
  Kept kept;
  kept.series.reserve(sums_.size());
  for (const auto& [key, sums] : sums_) kept.series.push_back({key, sums});
  // Only the kept part needs sorting. The omitted count must be taken before the resize, which
  // discards the rest.
  if (bound != 0 && kept.series.size() > bound) {
    std::partial_sort(kept.series.begin(), kept.series.begin() + static_cast<ptrdiff_t>(bound),
                      kept.series.end(), KeyLess);
    kept.omitted = kept.series.size() - bound;
    kept.series.resize(bound);
  } else {
    std::sort(kept.series.begin(), kept.series.end(), KeyLess);
  }
  return kept;
}

void TcpTally::Add(const kernel::InetDiagMessage& socket) {
  uint8_t state = socket.state;
  // The kernel numbers request sockets 12, beyond the last named state, so this must come before
  // the range check or they would be dropped.
  if (state == kernel::kTcpNewSynRecv) state = kTcpSynRecv;
  if (state == 0 || state > kTcpStateCount) return;
  ++states[state];
  if (state == kernel::kTcpListen) {
    // For a listener the two queue fields hold connections waiting and the backlog, not bytes;
    // returning here keeps them out of the byte totals.
    listeners.Add(LocalPortKey(socket), socket.receiveQueue, socket.transmitQueue);
    return;
  }
  receiveQueued += socket.receiveQueue;
  transmitQueued += socket.transmitQueue;
}

void UdpTally::Add(const kernel::InetDiagMessage& socket) {
  ++sockets;
  // A message without a drop count adds 0 but still creates the port's series.
  ports.Add(LocalPortKey(socket), socket.receiveQueue, socket.drops.value_or(0));
}

}  // namespace corvane::collectors
