// SocketsCollector: TCP connection states, queued bytes and listen queues,
// and UDP receive queues and drops, from four NETLINK_SOCK_DIAG inet_diag
// dumps per scrape (TCP and UDP, each over IPv4 and IPv6), counted while
// they are received (sockets_tally.h):
//
//   node_tcp_connection_states{state}          every state, 0 when none
//   node_tcp_receive_queued_bytes              over the sockets not listening
//   node_tcp_transmit_queued_bytes
//   node_tcp_listen_queue_length{address,port} connections waiting for accept
//   node_tcp_listen_queue_limit{address,port}  the backlog
//   node_udp_receive_queued_bytes{address,port}
//   node_udp_socket_drops{address,port}        of the sockets open now
//   node_udp_sockets
//   corvane_sockets_ports_omitted{protocol}    per-port series over the bound
//
// All are gauges. The per-port families keep, per protocol, the first
// `maxPorts` series in key order (0: all of them); the rest are counted in
// corvane_sockets_ports_omitted. A zone is named from the scrape's link dump,
// which is asked for only when a kept address needs one.
//
// A dump that the kernel does not offer (no IPv6, a kernel without udp_diag:
// ENOENT) is passed over with a debug record; a protocol with no dump at all
// serves none of its families. Any other failure, of the socket or of a dump,
// is logged as "could not get sockets", reported to the sink, and the scrape
// carries nothing of this collector.
//
// Thread-safety: Collect may run for several scrapes at once; the fields are
// fixed after construction and each scrape counts into its own tally.
#ifndef CORVANE_COLLECTORS_SOCKETS_H_
#define CORVANE_COLLECTORS_SOCKETS_H_

#include <array>
#include <cstdint>
#include <functional>

#include "collectors/scrape.h"
#include "collectors/sockets_tally.h"
#include "kernel/sock_diag.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

// Opens the sock_diag connection of one scrape: the kernel's, or a replaying
// one in tests.
using SockDiagOpener = std::function<util::Result<kernel::SockDiagConn>()>;

class SocketsCollector : public Collector {
 public:
  explicit SocketsCollector(
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
      int64_t maxPorts = 256, SockDiagOpener open = kernel::SockDiagConn::Open);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  struct Tallies;

  // Runs the four dumps into `tallies`; false, after logging and reporting,
  // when one failed.
  bool Dump(Scrape& scrape, Tallies& tallies, prom::MetricSink& sink) const;
  // Every family of what the dumps found.
  void Send(const Tallies& tallies, Scrape& scrape, prom::MetricSink& sink) const;

  // Fixed after construction.
  const logger::CollectorLogger& logger_;
  const size_t maxPorts_;
  const SockDiagOpener open_;
  prom::DescPtr tcpStates_;
  prom::DescPtr tcpReceiveQueued_;
  prom::DescPtr tcpTransmitQueued_;
  prom::DescPtr listenQueueLength_;
  prom::DescPtr listenQueueLimit_;
  prom::DescPtr udpReceiveQueued_;
  prom::DescPtr udpDrops_;
  prom::DescPtr udpSockets_;
  prom::DescPtr portsOmitted_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SOCKETS_H_
