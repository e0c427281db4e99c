/*
 * Turns the kernel's socket dumps into gauges in two phases. Collect makes a fresh tally on its
 * stack, Dump fills it from several requests over one connection, and Send reads it only once Dump
 * has returned true, so a failure half way through sends no socket metrics. The fields are set in
 * the constructor and only read afterwards, which lets scrapes run side by side. Send cuts each
 * per-port table to the bound before it turns addresses into text, so zones are looked up for kept
 * series alone.
 */
#include "collectors/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "collectors/send.h"
#include "collectors/sockets_address.h"
#include "util/error.h"

namespace corvane::collectors {
namespace {

constexpr auto kGauge = prom::ValueType::kGauge;

// The label of each state, by its number.
constexpr std::array<std::string_view, kTcpStateCount + 1> kStateNames = {
    "",          "established", "syn_sent",   "syn_recv", "fin_wait1", "fin_wait2",
    "time_wait", "close",       "close_wait", "last_ack", "listen",    "closing",
};

// One request to the kernel: the two numbers select the sockets, the two names go only into log
// records.
struct DumpOf {
  uint8_t family;
  uint8_t protocol;
  std::string_view familyName;
  std::string_view protocolName;
};

// Both families of a protocol add to the same tally, so the order of the rows does not change the
// sums. It decides only which failure is met first, since Dump stops there.
constexpr DumpOf kDumps[] = {
    {AF_INET, IPPROTO_TCP, "ipv4", "tcp"},
    {AF_INET6, IPPROTO_TCP, "ipv6", "tcp"},
    {AF_INET, IPPROTO_UDP, "ipv4", "udp"},
    {AF_INET6, IPPROTO_UDP, "ipv6", "udp"},
};

// The names of the devices that zones refer to, from the scrape's link dump
// the first time one is needed; an index the dump does not have (or a dump
// that failed) is named by its number.
class ZoneNames {
 public:
  explicit ZoneNames(Scrape& scrape) : scrape_(scrape) {}

  std::string Name(uint32_t index) {
    if (!names_) {
      // The empty map is set before the links are asked for, so a failed dump is not tried again
      // by this object: later calls go straight to the number, index 7 giving "7".
      names_.emplace();
      if (const util::Result<kernel::LinkDump>& links = scrape_.Links(); links) {
        for (const kernel::LinkMessage& link : links->links) {
          names_->emplace(static_cast<uint32_t>(link.index), link.name);
        }
      }
    }
    const auto it = names_->find(index);
    return it != names_->end() ? std::string(it->second) : std::to_string(index);
  }

 private:
  Scrape& scrape_;
  // Unset until the first call of Name. The views borrow the link names, which must therefore
  // outlive this object; Name hands out copies.
  std::optional<std::unordered_map<uint32_t, std::string_view>> names_;
};

// The index is not checked: `state` must be at most kTcpStateCount.
std::string_view StateName(size_t state) { return kStateNames[state]; }

}  // namespace

// The flags tell a protocol that was listed but has no sockets, whose totals are sent as 0, from
// one that no dump offered, which is left out.
struct SocketsCollector::Tallies {
  TcpTally tcp;
  UdpTally udp;
  bool tcpListed = false;
  bool udpListed = false;
};

// A negative `maxPorts` becomes 0, which PortTable::TakeFirst reads as no bound, so -1 keeps every
// port just as 0 does.
SocketsCollector::SocketsCollector(const logger::CollectorLogger& logger, int64_t maxPorts,
                                   SockDiagOpener open)
    : logger_(logger),
      maxPorts_(maxPorts > 0 ? static_cast<size_t>(maxPorts) : 0),
      open_(std::move(open)) {
  tcpStates_ = prom::NewDesc("node_tcp_connection_states",
                             "TCP sockets by state, IPv4 and IPv6 together; request sockets count "
                             "as syn_recv.",
                             {"state"});
  tcpReceiveQueued_ = prom::NewDesc(
      "node_tcp_receive_queued_bytes",
      "Bytes received and not yet read, summed over the TCP sockets that are not listening.", {});
  tcpTransmitQueued_ =
      prom::NewDesc("node_tcp_transmit_queued_bytes",
                    "Bytes sent and not yet acknowledged or still to send, summed over the TCP "
                    "sockets that are not listening.",
                    {});
  // The label names stand in the order in which Send passes the values, address before port; the
  // two must change together.
  listenQueueLength_ = prom::NewDesc(
      "node_tcp_listen_queue_length",
      "Connections waiting to be accepted, summed over the TCP listeners of the address and port.",
      {"address", "port"});
  listenQueueLimit_ =
      prom::NewDesc("node_tcp_listen_queue_limit",
                    "The accept queue's limit (the listen backlog), summed over the TCP listeners "
                    "of the address and port.",
                    {"address", "port"});
  udpReceiveQueued_ = prom::NewDesc(
      "node_udp_receive_queued_bytes",
      "Bytes queued for reading, summed over the UDP sockets of the address and port.",
      {"address", "port"});
  udpDrops_ = prom::NewDesc("node_udp_socket_drops",
                            "Datagrams dropped by the UDP sockets of the address and port that are "
                            "open now; falls when one of them closes.",
                            {"address", "port"});
  udpSockets_ = prom::NewDesc("node_udp_sockets", "UDP sockets, IPv4 and IPv6 together.", {});
  portsOmitted_ = prom::NewDesc(
      "corvane_sockets_ports_omitted",
      "Per-port socket series left out of this scrape by the bound sockets.max_ports.",
      {"protocol"});
}

// On false the tally may already hold sockets of earlier dumps, so the caller must discard it. The
// failure has been logged and reported by then.
bool SocketsCollector::Dump(Scrape& scrape, Tallies& tallies, prom::MetricSink& sink) const {
  auto conn = scrape.SockDiag(open_);
  if (!conn) {
    logger_.Error("could not get sockets", {{"error", conn.error()}});
    sink.ReportFailure();
    return false;
  }
  const kernel::InetSocketHandler tcp = [&](const kernel::InetDiagMessage& m) {
    tallies.tcp.Add(m);
  };
  const kernel::InetSocketHandler udp = [&](const kernel::InetDiagMessage& m) {
    tallies.udp.Add(m);
  };
  for (const DumpOf& d : kDumps) {
    const bool isTcp = d.protocol == IPPROTO_TCP;
    kernel::InetDiagRequest request;
    request.family = d.family;
    request.protocol = d.protocol;
    // Only the UDP tally reads a drop count, which the kernel gives with a socket's memory
    // information; the TCP dumps do without it.
    request.memoryInfo = !isTcp;
    const util::Result<void> dumped = (*conn)->DumpInetSockets(request, isTcp ? tcp : udp);
    // One family is enough to list a protocol: without IPv6, the IPv4 dump alone sets the flag and
    // the sums cover IPv4.
    if (dumped) {
      (isTcp ? tallies.tcpListed : tallies.udpListed) = true;
    } else if (util::IsNotExist(dumped.error())) {
      logger_.Debug("sockets not listed by this kernel, skipping",
                    {{"protocol", d.protocolName}, {"family", d.familyName}});
    } else {
      logger_.Error(
          "could not get sockets",
          {{"protocol", d.protocolName}, {"family", d.familyName}, {"error", dumped.error()}});
      sink.ReportFailure();
      return false;
    }
  }
  return true;
}

void SocketsCollector::Send(const Tallies& tallies, Scrape& scrape, prom::MetricSink& sink) const {
  ZoneNames zones(scrape);
  const auto sendPorts = [&](const PortTable& table, const prom::DescPtr& first,
                             const prom::DescPtr& second, std::string_view protocol) {
    // With a bound of 256 and 300 series in the table, 256 are sent and 44 are counted as omitted.
    const PortTable::Kept kept = table.TakeFirst(maxPorts_);
    for (const PortSeries& s : kept.series) {
      // Zone 0 marks an address that needs none; the empty string then keeps AddressText from
      // adding a "%".
      const std::string address = AddressText(
          s.key.family, s.key.address, s.key.zone != 0 ? zones.Name(s.key.zone) : std::string());
      const std::string port = std::to_string(s.key.port);
      SendMetric(sink, logger_, first, kGauge, static_cast<double>(s.sums.first), {address, port});
      SendMetric(sink, logger_, second, kGauge, static_cast<double>(s.sums.second),
                 {address, port});
    }
    // Sent even when it is 0, so the series is there before the bound is first exceeded.
    SendMetric(sink, logger_, portsOmitted_, kGauge, static_cast<double>(kept.omitted), {protocol});
  };
  if (tallies.tcpListed) {
    const TcpTally& tcp = tallies.tcp;
    // Starts at 1 because index 0 is only a placeholder, in the counts and in the names.
    for (size_t state = 1; state <= kTcpStateCount; ++state) {
      SendMetric(sink, logger_, tcpStates_, kGauge, static_cast<double>(tcp.states[state]),
                 {StateName(state)});
    }
    SendMetric(sink, logger_, tcpReceiveQueued_, kGauge, static_cast<double>(tcp.receiveQueued));
    SendMetric(sink, logger_, tcpTransmitQueued_, kGauge, static_cast<double>(tcp.transmitQueued));
    // The descriptors follow the order of the sums that TcpTally::Add stores: queue length, then
    // limit.
    sendPorts(tcp.listeners, listenQueueLength_, listenQueueLimit_, "tcp");
  }
  if (tallies.udpListed) {
    SendMetric(sink, logger_, udpSockets_, kGauge, static_cast<double>(tallies.udp.sockets));
    sendPorts(tallies.udp.ports, udpReceiveQueued_, udpDrops_, "udp");
  }
}

void SocketsCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  Tallies tallies;
  if (!Dump(scrape, tallies, sink)) return;
  Send(tallies, scrape, sink);
}

}  // namespace corvane::collectors
