/*
 * Checks how socket addresses are written as text and runs the sockets collector against scripted
 * netlink replies instead of a live kernel. Socket descriptions built by Tcp and Udp are encoded
 * into payloads, wrapped into datagrams by DumpOf and put in request order by FourDumps::Make.
 * Replaying turns them into the opener that the collector is given. Collect then flattens the
 * samples into a map that a test compares whole or looks up by key. Replies are tied to requests
 * by position and sequence number, so a test that replaces one dump must give it the number
 * belonging to its place.
 */
#include "collectors/sockets.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "../kernel/inet_diag_bytes.h"
#include "../kernel/netlink_conn_peer.h"
#include "collectors/sockets_address.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using kernel::NetlinkConnTestPeer;
using kernel::testbytes::AddressBytes;
using kernel::testbytes::Bytes;
using kernel::testbytes::Concat;
using kernel::testbytes::InetSocket;
using test::RecordingLogger;

// The sequence number the replayed connection is created with. The replies to the first request
// carry kSeq + 1 = 41 and those to the fourth 44.
constexpr uint32_t kSeq = 40;
// Stands in every replayed message and is also given to the connection, so both sides name the
// same netlink port.
constexpr uint32_t kPid = 12;

TEST(SocketAddressText, CanonicalFormsAndZones) {
  struct Case {
    uint8_t family;
    std::string address;
    std::string zone;
    std::string want;
  };
  // The addresses reach AddressText as bytes, so the expected text owes nothing to the spelling
  // given here. For example 2001:0:0:1:0:0:0:1 has runs of two and three zero groups, and the run
  // of three becomes "::". In 2001:db8:0:0:1:0:0:1 both runs have two groups, so the first is
  // shortened and the second stays written out.
  const std::vector<Case> cases = {
      {AF_INET, "0.0.0.0", "", "0.0.0.0"},
      {AF_INET, "192.168.10.255", "", "192.168.10.255"},
      {AF_INET6, "::", "", "::"},
      {AF_INET6, "::1", "", "::1"},
      {AF_INET6, "2001:db8::", "", "2001:db8::"},
      // Leading zeros go, letters are lower case.
      {AF_INET6, "2001:0DB8:00AB:0000:0000:0000:0000:0001", "", "2001:db8:ab::1"},
      // A single zero group is not compressed.
      {AF_INET6, "2001:db8:0:1:1:1:1:1", "", "2001:db8:0:1:1:1:1:1"},
      // The longest run wins; of two equal runs, the first.
      {AF_INET6, "2001:0:0:1:0:0:0:1", "", "2001:0:0:1::1"},
      {AF_INET6, "2001:db8:0:0:1:0:0:1", "", "2001:db8::1:0:0:1"},
      {AF_INET6, "1:0:0:0:0:0:0:0", "", "1::"},
      {AF_INET6, "0:0:0:0:0:0:0:2", "", "::2"},
      {AF_INET6, "0:0:0:0:0:0:2:3", "", "::2:3"},
      {AF_INET6, "::ffff:192.0.2.1", "", "::ffff:192.0.2.1"},
      {AF_INET6, "::ffff:0.0.0.0", "", "::ffff:0.0.0.0"},
      // Only the mapped prefix gets the dotted tail.
      {AF_INET6, "::fffe:c000:201", "", "::fffe:c000:201"},
      {AF_INET6, "64:ff9b::c000:201", "", "64:ff9b::c000:201"},
      {AF_INET6, "fe80::1", "eth0", "fe80::1%eth0"},
      {AF_INET6, "ff02::fb", "7", "ff02::fb%7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // An empty zone adds no "%" to the text.
    EXPECT_EQ(AddressText(c.family, AddressBytes(c.family, c.address), c.zone), c.want);
  }
}

TEST(SocketAddressText, WhichAddressesNeedAZone) {
  // The pairs sit on both sides of each limit. Link-local unicast is fe80::/10, which ends at
  // febf, so fec0::1 is just outside. For multicast the last digit of the first group is the
  // scope: 1 and 2 need a zone, 5 and e do not. The digit before it holds flags and has no say, so
  // ff12 is treated like ff02.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"fe80::1", true},      {"febf:ffff::1", true},
      {"fec0::1", false},     {"ff02::1", true},
      {"ff12::1:3", true},    {"ff01::1", true},
      {"ff05::2", false},     {"ff0e::1", false},
      {"2001:db8::1", false}, {"::ffff:169.254.0.1", false},
      {"::", false},
  };
  for (const auto& [address, zoned] : cases) {
    EXPECT_EQ(NeedsZone(AF_INET6, AddressBytes(AF_INET6, address)), zoned) << address;
  }
  // An IPv4 link-local address has no zone in its text.
  EXPECT_FALSE(NeedsZone(AF_INET, AddressBytes(AF_INET, "169.254.1.1")));
}

// For a listening socket (state 10) rq is the length of the accept queue and wq its limit; for the
// other states they are queued bytes. An interface of 0 means that the socket is not bound to a
// device.
InetSocket Tcp(uint8_t state, const std::string& address, uint16_t port, uint32_t rq = 0,
               uint32_t wq = 0, uint32_t interface = 0) {
  InetSocket s;
  s.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  s.state = state;
  s.source = address;
  s.sourcePort = port;
  s.receiveQueue = rq;
  s.transmitQueue = wq;
  s.interface = interface;
  return s;
}

// The interface is the fourth argument here and the sixth in Tcp, because the transmit queue is
// fixed at 0.
InetSocket Udp(const std::string& address, uint16_t port, uint32_t rq = 0, uint32_t interface = 0) {
  // 7 is the close state in Linux's TCP numbering, which UDP sockets without a peer carry as well.
  return Tcp(7, address, port, rq, 0, interface);
}

// NLM_F_MULTI marks the message as part of a series that lasts until NLMSG_DONE, so a reader has
// to go on after it.
Bytes Message(uint32_t seq, const Bytes& payload) {
  return kernel::testbytes::Message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, seq, kPid, payload);
}

// Ends a dump. The payload is a signed status: 0 for success or a negative errno for a dump that
// the kernel refused. The cast keeps the bits, so -ENOENT (-2) travels as 0xfffffffe.
Bytes Done(uint32_t seq, int32_t code = 0) {
  return kernel::testbytes::Message(NLMSG_DONE, NLM_F_MULTI, seq, kPid,
                                    kernel::testbytes::U32(static_cast<uint32_t>(code)));
}

// The datagrams of one dump: its messages, then its end.
std::vector<Bytes> DumpOf(uint32_t seq, const std::vector<Bytes>& payloads) {
  std::vector<Bytes> messages;
  for (const Bytes& p : payloads) messages.push_back(Message(seq, p));
  // All messages share one datagram and the end comes in a second, so the reader must both split a
  // datagram and receive again. Without payloads the first datagram is empty.
  Bytes datagram;
  for (const Bytes& m : messages) datagram.insert(datagram.end(), m.begin(), m.end());
  return {datagram, Done(seq)};
}

using Replies = NetlinkConnTestPeer::Replies;

// The answers to the four requests, TCP over IPv4 and IPv6, then UDP.
struct FourDumps {
  // The encoded payloads of each dump, in the order in which the replayed kernel lists them.
  std::vector<Bytes> tcp4, tcp6, udp4, udp6;

  // Place and sequence number go together: the reply at index i carries kSeq + i + 1. Tests that
  // overwrite an entry rely on this, as with index 1 and kSeq + 2 for TCP over IPv6.
  Replies Make() const {
    return {DumpOf(kSeq + 1, tcp4), DumpOf(kSeq + 2, tcp6), DumpOf(kSeq + 3, udp4),
            DumpOf(kSeq + 4, udp6)};
  }
};

SockDiagOpener Replaying(Replies replies) {
  // The lambda holds its own copy of the replies, so the opener may outlive the caller's and each
  // call starts again with the full script.
  return [replies]() -> util::Result<kernel::SockDiagConn> {
    return NetlinkConnTestPeer::SockDiag(kPid, kSeq, replies);
  };
}

// A scrape whose link dump has eth0 as index 2, counting how often it is made.
Scrape LinksOf(int* dumps) {
  // The scrape keeps the pointer inside its callback, so the counter must outlive the scrape.
  return Scrape(nullptr,
                [dumps](const kernel::LinkSelector&, size_t) -> util::Result<kernel::LinkDump> {
                  ++*dumps;
                  kernel::LinkDump d;
                  kernel::LinkMessage eth0;
                  // Index 2 is the only link known. A socket bound to another index, such as 9,
                  // finds no name here.
                  eth0.index = 2;
                  eth0.name = "eth0";
                  d.links.push_back(eth0);
                  return d;
                });
}

// Every sample as "name{label values}" -> value.
using Got = std::map<std::string, double>;

Got Collect(SocketsCollector& c, Scrape& scrape, bool* failed = nullptr) {
  prom::MetricSink sink;
  c.Collect(scrape, sink);
  if (failed != nullptr) *failed = sink.Failed();
  Got got;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    EXPECT_FALSE(m.invalid);
    std::string key = samples.DescOf(m).FqName();
    key += '{';
    bool first = true;
    for (std::string_view v : samples.LabelValues(m)) {
      if (!first) key += ',';
      key += v;
      first = false;
    }
    key += '}';
    // emplace leaves an existing entry alone and says so, which exposes a series served twice.
    // Plain assignment would hide the first value.
    EXPECT_TRUE(got.emplace(key, m.value).second) << "twice: " << key;
  }
  return got;
}

// The map is taken by value because operator[] below adds a 0 for each state that the caller left
// out. A state name that is not in the list is ignored, so a misspelt one shows up only as a wrong
// 0.
Got TcpStates(std::map<std::string, double> nonZero) {
  Got got;
  for (const char* s : {"established", "syn_sent", "syn_recv", "fin_wait1", "fin_wait2",
                        "time_wait", "close", "close_wait", "last_ack", "listen", "closing"}) {
    std::string key = "node_tcp_connection_states{";
    key += s;
    key += '}';
    got[key] = nonZero[s];
  }
  return got;
}

// Of two parts with the same key, insert keeps the value of the first.
Got Join(std::initializer_list<Got> parts) {
  Got out;
  for (const Got& p : parts) out.insert(p.begin(), p.end());
  return out;
}

TEST(SocketsCollector, EveryFamilyFromTheFourDumps) {
  using kernel::testbytes::InetDiagPayload;
  using kernel::testbytes::MemInfo;
  FourDumps dumps;
  dumps.tcp4 = {
      // A SO_REUSEPORT group: one series, queues and limits summed.
      InetDiagPayload(Tcp(10, "0.0.0.0", 80, 3, 128)),
      InetDiagPayload(Tcp(10, "0.0.0.0", 80, 1, 128)),
      InetDiagPayload(Tcp(1, "10.0.0.1", 80, 10, 20)),
      InetDiagPayload(Tcp(6, "10.0.0.1", 80)),
      // A request socket counts as syn_recv, beside one listed as such.
      InetDiagPayload(Tcp(12, "10.0.0.1", 80)),
      InetDiagPayload(Tcp(3, "10.0.0.1", 80)),
      // A state no kernel defines yet is passed over, queues and all.
      InetDiagPayload(Tcp(13, "10.0.0.1", 81, 1000, 1000)),
  };
  // The same address and port on devices 2 and 9 give two series, "%eth0" and "%9": the zone is
  // part of the address label, and an index without a name is written as its number.
  dumps.tcp6 = {
      InetDiagPayload(Tcp(10, "fe80::1", 22, 0, 5, 2)),
      InetDiagPayload(Tcp(10, "fe80::1", 22, 2, 7, 9)),  // a device the link dump lacks
      InetDiagPayload(Tcp(10, "::ffff:127.0.0.1", 8080, 0, 4096)),
      InetDiagPayload(Tcp(1, "2001:db8::1", 443, 5, 1)),
      InetDiagPayload(Tcp(8, "2001:db8::1", 443, 1, 0)),
  };
  dumps.udp4 = {
      InetDiagPayload(Udp("127.0.0.1", 53, 100), MemInfo(2)),
      // Bound to a device, but the address has no zone: the same series.
      InetDiagPayload(Udp("127.0.0.1", 53, 50, 3), MemInfo(1)),
      InetDiagPayload(Udp("0.0.0.0", 68)),  // without memory counters
  };
  dumps.udp6 = {
      InetDiagPayload(Udp("::", 5353), MemInfo(4)),
      InetDiagPayload(Udp("ff02::fb", 5353, 0, 2), MemInfo(0)),
  };
  RecordingLogger log;
  // A bound of 256 is far above the number of ports here, so both omitted counts must be 0.
  SocketsCollector c(log.Logger(), 256, Replaying(dumps.Make()));
  int linkDumps = 0;
  Scrape scrape = LinksOf(&linkDumps);
  // Starts as the opposite of the expected value, so that only Collect can make the check below
  // pass.
  bool failed = true;
  const Got got = Collect(c, scrape, &failed);
  EXPECT_FALSE(failed);
  // Three sockets need a zone, two on fe80::1 and one on ff02::fb, yet the links are asked for
  // once in the whole scrape.
  EXPECT_EQ(linkDumps, 1);
  // Neither the undefined state 13 nor the unknown device 9 is worth a log line.
  EXPECT_TRUE(log.Records().empty());
  const Got want = Join({
      TcpStates({{"listen", 5},
                 {"established", 2},
                 {"time_wait", 1},
                 {"syn_recv", 2},
                 {"close_wait", 1}}),
      {
          {"node_tcp_receive_queued_bytes{}", 16},
          {"node_tcp_transmit_queued_bytes{}", 21},
          {"node_tcp_listen_queue_length{0.0.0.0,80}", 4},
          {"node_tcp_listen_queue_limit{0.0.0.0,80}", 256},
          {"node_tcp_listen_queue_length{fe80::1%eth0,22}", 0},
          {"node_tcp_listen_queue_limit{fe80::1%eth0,22}", 5},
          {"node_tcp_listen_queue_length{fe80::1%9,22}", 2},
          {"node_tcp_listen_queue_limit{fe80::1%9,22}", 7},
          {"node_tcp_listen_queue_length{::ffff:127.0.0.1,8080}", 0},
          {"node_tcp_listen_queue_limit{::ffff:127.0.0.1,8080}", 4096},
          {"corvane_sockets_ports_omitted{tcp}", 0},
          {"node_udp_sockets{}", 5},
          {"node_udp_receive_queued_bytes{127.0.0.1,53}", 150},
          {"node_udp_socket_drops{127.0.0.1,53}", 3},
          {"node_udp_receive_queued_bytes{0.0.0.0,68}", 0},
          {"node_udp_socket_drops{0.0.0.0,68}", 0},
          {"node_udp_receive_queued_bytes{::,5353}", 0},
          {"node_udp_socket_drops{::,5353}", 4},
          {"node_udp_receive_queued_bytes{ff02::fb%eth0,5353}", 0},
          {"node_udp_socket_drops{ff02::fb%eth0,5353}", 0},
          {"corvane_sockets_ports_omitted{udp}", 0},
      },
  });
  EXPECT_EQ(got, want);
}

// Without an address that needs a zone, the scrape's link dump is not made;
// with no socket at all, every state is still served.
TEST(SocketsCollector, AnEmptyHostServesZerosAndAsksNoLinks) {
  SocketsCollector c(logger::DefaultCollectorLogger(), 256, Replaying(FourDumps{}.Make()));
  int linkDumps = 0;
  Scrape scrape = LinksOf(&linkDumps);
  // Families with a series per port have nothing to show, while the totals, the omitted counts and
  // all eleven states appear as 0.
  EXPECT_EQ(Collect(c, scrape), Join({TcpStates({}),
                                      {{"node_tcp_receive_queued_bytes{}", 0},
                                       {"node_tcp_transmit_queued_bytes{}", 0},
                                       {"corvane_sockets_ports_omitted{tcp}", 0},
                                       {"node_udp_sockets{}", 0},
                                       {"corvane_sockets_ports_omitted{udp}", 0}}}));
  EXPECT_EQ(linkDumps, 0);
}

// The series kept are the first by family, address bytes and port, whatever
// the order of the dump; the others are counted per protocol.
TEST(SocketsCollector, TheBoundKeepsTheFirstPortsInAddressOrder) {
  using kernel::testbytes::InetDiagPayload;
  const std::vector<InetSocket> udp4 = {Udp("10.0.0.2", 1), Udp("10.0.0.1", 9), Udp("10.0.0.1", 2),
                                        Udp("9.9.9.9", 7), Udp("10.0.0.1", 2)};
  const std::vector<InetSocket> udp6 = {Udp("::1", 1)};
  const std::vector<InetSocket> tcp4 = {Tcp(10, "127.0.0.2", 5), Tcp(10, "127.0.0.1", 6)};
  const std::vector<InetSocket> tcp6 = {Tcp(10, "::", 1)};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    // Takes the sockets by value, since reversing must not touch the lists shared by both passes.
    // Only the order inside a dump changes; the four dumps keep their places.
    const auto payloads = [&](std::vector<InetSocket> sockets) {
      if (reversed) std::reverse(sockets.begin(), sockets.end());
      std::vector<Bytes> out;
      for (const InetSocket& s : sockets) out.push_back(InetDiagPayload(s));
      return out;
    };
    FourDumps dumps{payloads(tcp4), payloads(tcp6), payloads(udp4), payloads(udp6)};
    SocketsCollector c(logger::DefaultCollectorLogger(), 2, Replaying(dumps.Make()));
    Scrape scrape;
    Got got = Collect(c, scrape);
    std::vector<std::string> kept;
    for (const auto& [key, value] : got) {
      if (key.starts_with("node_udp_receive_queued_bytes") ||
          key.starts_with("node_tcp_listen_queue_limit")) {
        kept.push_back(key);
      }
    }
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "node_tcp_listen_queue_limit{127.0.0.1,6}",
                        "node_tcp_listen_queue_limit{127.0.0.2,5}",
                        "node_udp_receive_queued_bytes{10.0.0.1,2}",
                        "node_udp_receive_queued_bytes{9.9.9.9,7}",
                    }));
    // The omitted TCP port is the one on "::". Its bytes are all zero, but IPv4 comes before IPv6.
    EXPECT_EQ(got["corvane_sockets_ports_omitted{tcp}"], 1);
    EXPECT_EQ(got["corvane_sockets_ports_omitted{udp}"], 3);
    // The bound limits series, not the count of sockets: all six are counted, with the repeated
    // port as two.
    EXPECT_EQ(got["node_udp_sockets{}"], 6);
  }

  // 0: no bound.
  FourDumps dumps;
  for (const InetSocket& s : udp4) dumps.udp4.push_back(InetDiagPayload(s));
  SocketsCollector unbounded(logger::DefaultCollectorLogger(), 0, Replaying(dumps.Make()));
  Scrape scrape;
  Got got = Collect(unbounded, scrape);
  EXPECT_EQ(got["corvane_sockets_ports_omitted{udp}"], 0);
  EXPECT_EQ(got.count("node_udp_receive_queued_bytes{10.0.0.2,1}"), 1u);
}

TEST(SocketsCollector, AFailureLeavesEveryFamilyOut) {
  using kernel::testbytes::InetDiagPayload;
  struct Case {
    std::string name;
    SockDiagOpener open;
    // The one log line expected, with its level and fields.
    std::string record;
  };
  FourDumps refused;
  Replies refusedReplies = refused.Make();
  // The TCP dump over IPv4 has been answered well before this refusal, and still nothing of it may
  // be served.
  refusedReplies[1] = {Done(kSeq + 2, -EPERM)};
  FourDumps broken;
  // Attribute 7 is the socket memory block. Its 8 bytes are a multiple of 4 but short of the 36
  // required. It sits in the last dump, so three complete dumps have to be thrown away.
  broken.udp6 = {InetDiagPayload(Udp("::", 1), kernel::testbytes::Attr(7, Bytes(8, 0)))};
  const std::vector<Case> cases = {
      {"no socket",
       []() -> util::Result<kernel::SockDiagConn> {
         // No dump has begun when opening fails, so the record names neither protocol nor family.
         return util::SystemError(EAFNOSUPPORT, "socket");
       },
       "ERROR could not get sockets error=\"socket: address family not supported by "
       "protocol\""},
      {"a dump refused", Replaying(refusedReplies),
       "ERROR could not get sockets protocol=tcp family=ipv6 error=\"netlink receive: "
       "operation not permitted\""},
      {"a broken message", Replaying(broken.Make()),
       "ERROR could not get sockets protocol=udp family=ipv6 error=\"inet_diag message has an "
       "INET_DIAG_SKMEMINFO of 8 bytes, want: a multiple of 4, at least 36\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    SocketsCollector collector(log.Logger(), 256, c.open);
    Scrape scrape;
    bool failed = false;
    // Both checks matter: a collection can be empty without having failed, and a failed one must
    // not serve part of its samples.
    EXPECT_TRUE(Collect(collector, scrape, &failed).empty());
    EXPECT_TRUE(failed);
    EXPECT_EQ(log.Records(), std::vector<std::string>{c.record});
  }
}

// A dump the kernel does not offer (ENOENT: no IPv6, no udp_diag) is passed
// over; a protocol with no dump at all serves none of its families.
TEST(SocketsCollector, ADumpTheKernelLacksIsPassedOver) {
  using kernel::testbytes::InetDiagPayload;
  FourDumps dumps;
  dumps.tcp4 = {InetDiagPayload(Tcp(1, "10.0.0.1", 5))};
  dumps.udp4 = {InetDiagPayload(Udp("10.0.0.1", 5), kernel::testbytes::MemInfo(6))};
  Replies noIpv6 = dumps.Make();
  // Only the IPv6 halves are missing, so both protocols still serve what their IPv4 dumps list,
  // and each missing dump gives one debug record.
  noIpv6[1] = {Done(kSeq + 2, -ENOENT)};
  noIpv6[3] = {Done(kSeq + 4, -ENOENT)};
  RecordingLogger log;
  SocketsCollector c(log.Logger(), 256, Replaying(noIpv6));
  Scrape scrape;
  bool failed = true;
  Got got = Collect(c, scrape, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(got["node_tcp_connection_states{established}"], 1);
  EXPECT_EQ(got["node_udp_socket_drops{10.0.0.1,5}"], 6);
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{
                "DEBUG sockets not listed by this kernel, skipping protocol=tcp family=ipv6",
                "DEBUG sockets not listed by this kernel, skipping protocol=udp family=ipv6"}));

  Replies noUdp = dumps.Make();
  noUdp[2] = {Done(kSeq + 3, -ENOENT)};
  noUdp[3] = {Done(kSeq + 4, -ENOENT)};
  SocketsCollector tcpOnly(logger::DefaultCollectorLogger(), 256, Replaying(noUdp));
  Scrape another;  // a scrape's sock_diag connection is its first collector's
  got = Collect(tcpOnly, another, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(got.count("node_tcp_connection_states{established}"), 1u);
  EXPECT_EQ(got.count("corvane_sockets_ports_omitted{tcp}"), 1u);
  // Walks the whole result instead of looking up known names, so a UDP family added later is
  // covered too.
  for (const auto& [key, value] : got) {
    EXPECT_FALSE(key.starts_with("node_udp") || key == "corvane_sockets_ports_omitted{udp}") << key;
  }
}

}  // namespace
}  // namespace corvane::collectors
