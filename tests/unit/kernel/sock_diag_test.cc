/*
 * Covers the inet_diag side of socket listing, from the request body through the decoding of one
 * message to whole dumps. Captured and crafted payloads go straight to DecodeInetDiagMessage; the
 * dump tests send the same kind of payload through a SockDiagConn with scripted replies, where
 * each decoded socket reaches a callback in order. Sequence numbers tie the two sides together:
 * the first dump on a connection uses kSeq + 1 and the second kSeq + 2. The last test compares the
 * result with a listener opened on the running kernel.
 */
#include "kernel/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "inet_diag_bytes.h"
#include "netlink_conn_peer.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;

constexpr uint32_t kSeq = 500;
constexpr uint32_t kPid = 91;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Two digits make a byte, and an odd last digit is dropped. std::stoi throws if a pair does not
  // start with a hex digit, so a mistyped capture fails the test.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A UDP receiver on 127.0.0.1:6000 that never read, as Linux 7.3 listed it
// with its memory counters: 3840 bytes queued, 17 datagrams dropped.
const char kRealUdpReceiver[] =
    "02070000177000007f0000010000000000000000000000000000000000000000000000000000000000000000"
    "162000000000000000000000000f0000000000000000000027a45500050008000000000008000f0000000000"
    "0c0015000100000000000000060016005000000028000700000f000000100000000000000040030000010000"
    "00000000000000000000000011000000";

// A TCP listener on fe80::1%3, port 5003, backlog 3, as the same kernel listed it.
const char kRealLinkLocalListener[] =
    "0a0a0000138b0000fe8000000000000000000000000000010000000000000000000000000000000003000000"
    "10200000000000000000000000000000030000000000000025a45500050008000000000005000b0001000000"
    "08000f00000000000c00150001000000000000000600160012000000";

TEST(DecodeInetDiagMessage, RealKernelMessages) {
  // Two byte orders meet in these messages. Ports are in network order, so 17 70 is 0x1770, or
  // 6000, while the counters are in the sender's order, here little-endian: 00 0f 00 00 is 0x0f00,
  // or 3840, and the final 11 00 00 00 is 17 drops.
  auto udp = DecodeInetDiagMessage(FromHex(kRealUdpReceiver));
  ASSERT_TRUE(udp) << udp.error().Text();
  EXPECT_EQ(udp->family, AF_INET);
  EXPECT_EQ(udp->state, 7);  // TCP_CLOSE: not connected
  EXPECT_EQ(udp->sourcePort, 6000);
  EXPECT_EQ(udp->source, AddressBytes(AF_INET, "127.0.0.1"));
  EXPECT_EQ(udp->receiveQueue, 3840u);
  EXPECT_EQ(udp->drops, 17u);

  auto listener = DecodeInetDiagMessage(FromHex(kRealLinkLocalListener));
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_EQ(listener->family, AF_INET6);
  EXPECT_EQ(listener->state, kTcpListen);
  EXPECT_EQ(listener->sourcePort, 5003);
  EXPECT_EQ(listener->source, AddressBytes(AF_INET6, "fe80::1"));
  EXPECT_EQ(listener->interface, 3u);
  // For a listener the kernel reuses the two queue fields: the receive queue counts connections
  // waiting to be accepted, and the transmit queue holds the backlog, 3 here.
  EXPECT_EQ(listener->receiveQueue, 0u);
  EXPECT_EQ(listener->transmitQueue, 3u);
  // This capture has no INET_DIAG_SKMEMINFO attribute, so the drops are unknown and must not read
  // as 0.
  EXPECT_EQ(listener->drops, std::nullopt);
}

TEST(DecodeInetDiagMessage, FieldsOfACraftedMessage) {
  InetSocket s;
  s.family = AF_INET6;
  s.state = 8;
  s.source = "2001:db8::5";
  s.sourcePort = 443;
  s.destination = "::ffff:192.0.2.9";
  s.destinationPort = 61000;
  s.receiveQueue = 12;
  // As a signed 32-bit number this would be -16, so it shows that the queue stays unsigned on its
  // way through.
  s.transmitQueue = 0xfffffff0;
  // An attribute of a later kernel, and a larger memory block than today's.
  auto m = DecodeInetDiagMessage(
      InetDiagPayload(s, Concat({Attr(40, U64(1)), MemInfo(9, SK_MEMINFO_VARS + 2)})));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->state, 8);
  EXPECT_EQ(m->sourcePort, 443);
  EXPECT_EQ(m->destinationPort, 61000);
  EXPECT_EQ(m->source, AddressBytes(AF_INET6, "2001:db8::5"));
  EXPECT_EQ(m->destination, AddressBytes(AF_INET6, "::ffff:192.0.2.9"));
  EXPECT_EQ(m->receiveQueue, 12u);
  EXPECT_EQ(m->transmitQueue, 0xfffffff0u);
  // The block has 11 counters here, two more than SK_MEMINFO_VARS. The drops must be taken by
  // their index, 8, and not as the last value.
  EXPECT_EQ(m->drops, 9u);
}

TEST(DecodeInetDiagMessage, Failures) {
  // With no attributes added, the payload is just the fixed 72-byte inet_diag_msg, so cutting one
  // byte tests the exact lower limit.
  const Bytes plain = InetDiagPayload({});
  InetSocket unix;
  unix.family = AF_UNIX;
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  // An attribute's length includes its 4-byte header, so 3 is too small, and 12 runs past the 8
  // bytes present. The drops are counter 8 counting from 0, so nine counters of 4 bytes, 36 in
  // all, are the least that can hold them. A block of 32 stops just before the drops, while 37 is
  // long enough but ends inside a counter.
  const std::vector<Case> cases = {
      {"empty", {}, "inet_diag message is invalid or too short"},
      {"one byte short", Bytes(plain.begin(), plain.end() - 1),
       "inet_diag message is invalid or too short"},
      {"another family", InetDiagPayload(unix),
       "inet_diag message has an unknown address family 1"},
      {"attribute past the end", InetDiagPayload({}, RawAttr(12, 8, U32(0))),
       "inet_diag message has an invalid attribute"},
      {"attribute below its header", InetDiagPayload({}, RawAttr(3, 8, U32(0))),
       "inet_diag message has an invalid attribute"},
      {"short tail", InetDiagPayload({}, Bytes{5, 0}),
       "inet_diag message has an invalid attribute"},
      {"memory counters without the drops", InetDiagPayload({}, MemInfo(0, SK_MEMINFO_DROPS)),
       "inet_diag message has an INET_DIAG_SKMEMINFO of 32 bytes, want: a multiple of 4, at "
       "least 36"},
      {"memory counters of a broken length",
       InetDiagPayload({}, Attr(INET_DIAG_SKMEMINFO, Bytes(37, 0))),
       "inet_diag message has an INET_DIAG_SKMEMINFO of 37 bytes, want: a multiple of 4, at "
       "least 36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeInetDiagMessage(c.payload);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

TEST(InetDiagRequestBody, AsksForEverySocketOfTheFamilyInTheStates) {
  InetDiagRequest request;
  request.family = AF_INET6;
  request.protocol = IPPROTO_UDP;
  request.memoryInfo = true;
  const auto body = InetDiagRequestBody(request);
  inet_diag_req_v2 req;
  std::memcpy(&req, body.data(), sizeof req);
  EXPECT_EQ(req.sdiag_family, AF_INET6);
  EXPECT_EQ(req.sdiag_protocol, IPPROTO_UDP);
  // Extension n is asked for with bit n - 1. INET_DIAG_SKMEMINFO is 7, so the expected value is 1
  // << 6, or 0x40.
  EXPECT_EQ(req.idiag_ext, 1u << (INET_DIAG_SKMEMINFO - 1));
  // TCP_ESTABLISHED (1) to TCP_NEW_SYN_RECV (12); not TCP_BOUND_INACTIVE (13).
  EXPECT_EQ(req.idiag_states, 0x1ffeu);
  // Zero ports, a zero interface and the two no-cookie values name no particular socket, so the
  // request does not narrow the dump to one.
  EXPECT_EQ(req.id.idiag_sport, 0);
  EXPECT_EQ(req.id.idiag_if, 0u);
  EXPECT_EQ(req.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(req.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);

  request.memoryInfo = false;
  // Byte 2 of inet_diag_req_v2 is idiag_ext, after the family and the protocol. With no memory
  // counters wanted, no extension is requested.
  EXPECT_EQ(InetDiagRequestBody(request)[2], 0);
}

// The source port serves as a label, so a test can tell from the ports collected which messages
// arrived and in what order.
Bytes SocketMessage(uint32_t seq, uint16_t port) {
  InetSocket s;
  s.sourcePort = port;
  return Message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, seq, kPid, InetDiagPayload(s));
}

// The code is 0 for success or a negative errno, stored as its unsigned bit pattern.
Bytes Done(uint32_t seq, int32_t code = 0) {
  return Message(NLMSG_DONE, NLM_F_MULTI, seq, kPid, U32(static_cast<uint32_t>(code)));
}

TEST(SockDiagConn, StreamsEverySocketOfADumpInOrder) {
  const uint32_t seq = kSeq + 1;
  // The sockets are spread over two datagrams and the DONE comes alone in a third, so the dump has
  // to go on receiving after datagrams that hold no end.
  SockDiagConn conn = NetlinkConnTestPeer::SockDiag(
      kPid, kSeq,
      {{Concat({SocketMessage(seq, 1), SocketMessage(seq, 2)}),
        // A message of another type is passed over.
        Concat({Message(NLMSG_NOOP, NLM_F_MULTI, seq, kPid, {}), SocketMessage(seq, 3)}),
        Done(seq)}});
  InetDiagRequest request;
  request.family = AF_INET;
  request.protocol = IPPROTO_TCP;
  std::vector<uint16_t> ports;
  auto dumped = conn.DumpInetSockets(
      request, [&](const InetDiagMessage& m) { ports.push_back(m.sourcePort); });
  ASSERT_TRUE(dumped) << dumped.error().Text();
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3}));
  const auto body = InetDiagRequestBody(request);
  ASSERT_EQ(NetlinkConnTestPeer::Requests(conn).size(), 1u);
  // The request is compared as a whole message, so a change to its flags, sequence number, port id
  // or body shows up here.
  EXPECT_EQ(NetlinkConnTestPeer::Requests(conn)[0],
            Message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, seq, kPid,
                    Bytes(body.begin(), body.end())));
}

TEST(SockDiagConn, ABrokenMessageOrAnErrorEndsTheDump) {
  const uint32_t first = kSeq + 1;
  const uint32_t second = kSeq + 2;
  // There are two scripted replies, one for each dump made below on this same connection. In the
  // first, 20 bytes are too few for an inet_diag_msg: port 1 has already been delivered by then,
  // and port 2, later in the same datagram, must not be. The second shows that the connection
  // still works after that failure, under the next sequence number, 502.
  SockDiagConn conn = NetlinkConnTestPeer::SockDiag(
      kPid, kSeq,
      {{Concat({SocketMessage(first, 1),
                Message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, first, kPid, Bytes(20, 0)),
                SocketMessage(first, 2)}),
        Done(first)},
       {Done(second, -ENOENT)}});
  std::vector<uint16_t> ports;
  const InetSocketHandler take = [&](const InetDiagMessage& m) { ports.push_back(m.sourcePort); };
  auto broken = conn.DumpInetSockets({}, take);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "inet_diag message is invalid or too short");
  EXPECT_EQ(ports, std::vector<uint16_t>{1});

  // A protocol the kernel has no diag module for.
  auto absent = conn.DumpInetSockets({}, take);
  // The errno inside the DONE must come out as a real error, not as an empty dump, and keep its
  // code so that a caller can recognise the missing protocol with IsNotExist.
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "netlink receive: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(absent.error()));
}

// The real kernel, in this process's namespace: a listener made here is in
// the dump with its backlog.
TEST(SockDiagConn, TheKernelListsAListenerWithItsBacklog) {
  util::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel caps a backlog at net.core.somaxconn, so the 37 expected below holds where that
  // limit is at least 37.
  ASSERT_EQ(listen(listener.Get(), 37), 0);
  ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto conn = SockDiagConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  InetDiagRequest request;
  request.family = AF_INET;
  request.protocol = IPPROTO_TCP;
  int found = 0;
  auto dumped = conn->DumpInetSockets(request, [&](const InetDiagMessage& m) {
    // Unlike sin_port, the decoded sourcePort is in host order, hence the ntohs. The dump covers
    // the whole namespace, so sockets of other programs are passed over here.
    if (m.state != kTcpListen || m.sourcePort != ntohs(addr.sin_port)) return;
    ++found;
    EXPECT_EQ(m.source, AddressBytes(AF_INET, "127.0.0.1"));
    // No client has connected, so nothing waits to be accepted.
    EXPECT_EQ(m.receiveQueue, 0u);
    EXPECT_EQ(m.transmitQueue, 37u);
  });
  ASSERT_TRUE(dumped) << dumped.error().Text();
  // Exactly one match also rules out a listener reported twice.
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace corvane::kernel
