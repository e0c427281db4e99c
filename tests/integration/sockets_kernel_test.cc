// The sockets collector of the real binary against the kernel's own tool:
// TCP and UDP sockets made in a network namespace of the test's own (listen
// queues filled by connecting without accepting, pairs in every state the
// test can hold still, UDP receivers that never read until they drop), then
// a scrape compared with `ss` read just before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane.h"
#include "process_state.h"
#include "util/unique_fd.h"

namespace corvane::test {
namespace {

using util::UniqueFd;

constexpr char kDevice[] = "cv0";
constexpr char kLinkLocal[] = "fe80::1";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A socket address from its text; a link-local IPv6 one in the zone `scope`.
sockaddr_storage Address(const std::string& text, int port, uint32_t scope, socklen_t* len) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
    *len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    if (text.starts_with("fe80:")) in6->sin6_scope_id = scope;
    *len = sizeof *in6;
  }
  return ss;
}

int FamilyOf(const std::string& text) {
  return text.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

void SetInt(int fd, int level, int name, int value) {
  ASSERT_EQ(setsockopt(fd, level, name, &value, sizeof value), 0) << name;
}

// The sockets of one test, made in its namespace and closed at its end.
class Sockets {
 public:
  explicit Sockets(const NetNs& ns)
      : ns_(ns),
        scope_(static_cast<uint32_t>(
            std::stoul(ns.Sh(std::string("cat /sys/class/net/") + kDevice + "/ifindex")))) {}

  // A socket bound to address:port, `configure` applied before the bind.
  int Bound(int type, const std::string& address, int port,
            const std::function<void(int)>& configure = {}) {
    const int fd = Keep(ns_.Socket(FamilyOf(address), type));
    if (configure) configure(fd);
    socklen_t len = 0;
    const sockaddr_storage a = Address(address, port, scope_, &len);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), len), 0)
        << address << " " << port << ": " << strerror(errno);
    return fd;
  }

  int Listener(const std::string& address, int port, int backlog,
               const std::function<void(int)>& configure = {}) {
    const int fd = Bound(SOCK_STREAM, address, port, configure);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
  }

  // A TCP connection to address:port; a non-blocking one may still be on its way.
  int Connect(const std::string& address, int port, bool blocking = true) {
    const int fd = Keep(ns_.Socket(FamilyOf(address), SOCK_STREAM));
    if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socklen_t len = 0;
    const sockaddr_storage a = Address(address, port, scope_, &len);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
    EXPECT_TRUE(rc == 0 || (!blocking && errno == EINPROGRESS)) << strerror(errno);
    return fd;
  }

  int Accept(int listener) { return Keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

  void Close(int fd) {
    for (UniqueFd& f : fds_) {
      if (f.Get() == fd) f.Reset();
    }
  }

  void SendTo(int fd, const std::string& address, int port, size_t bytes) {
    socklen_t len = 0;
    const sockaddr_storage a = Address(address, port, scope_, &len);
    const std::string data(bytes, 'd');
    EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), len),
              static_cast<ssize_t>(bytes))
        << strerror(errno);
  }

 private:
  int Keep(int fd) {
    EXPECT_GE(fd, 0);
    fds_.emplace_back(fd);
    return fd;
  }

  const NetNs& ns_;
  const uint32_t scope_;  // kDevice's index in the namespace
  std::vector<UniqueFd> fds_;
};

// The label text of an address as `ss` prints it: without brackets, and
// "*" (an IPv6 socket that also takes IPv4) as "::".
std::pair<std::string, std::string> AddressAndPort(const std::string& local) {
  const size_t colon = local.rfind(':');
  std::string address = local.substr(0, colon);
  if (address == "*") address = "::";
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    address = address.substr(1, close - 1) + address.substr(close + 1);
  }
  return {address, local.substr(colon + 1)};
}

// ss's TCP state names, and the collector's.
const std::map<std::string, std::string> kStates = {
    {"ESTAB", "established"},    {"SYN-SENT", "syn_sent"},     {"SYN-RECV", "syn_recv"},
    {"FIN-WAIT-1", "fin_wait1"}, {"FIN-WAIT-2", "fin_wait2"},  {"TIME-WAIT", "time_wait"},
    {"UNCONN", "close"},         {"CLOSE-WAIT", "close_wait"}, {"LAST-ACK", "last_ack"},
    {"LISTEN", "listen"},        {"CLOSING", "closing"},
};

struct TcpView {
  std::map<std::string, double> states;  // every state, 0 when none
  double receiveQueued = 0;              // not listening
  double transmitQueued = 0;
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> listeners;
};

// `ss -tan` in the namespace, summed as the collector sums.
TcpView ReadTcp(const NetNs& ns) {
  TcpView v;
  for (const auto& [ss, name] : kStates) v.states[name] = 0;
  for (const std::string& line : Lines(ns.Sh("ss -tan -H"))) {
    const std::vector<std::string> w = Words(line);
    EXPECT_GE(w.size(), 5u) << line;
    if (w.size() < 5) continue;
    const auto state = kStates.find(w[0]);
    EXPECT_NE(state, kStates.end()) << line;
    if (state == kStates.end()) continue;
    ++v.states[state->second];
    const double rq = std::stod(w[1]);
    const double wq = std::stod(w[2]);
    if (state->second == "listen") {
      auto& sums = v.listeners[AddressAndPort(w[3])];
      sums.first += rq;
      sums.second += wq;
    } else {
      v.receiveQueued += rq;
      v.transmitQueued += wq;
    }
  }
  return v;
}

struct UdpSums {
  double queued = 0;
  double drops = 0;
  bool operator==(const UdpSums&) const = default;
};

// `ss -uamn` in the namespace: every socket's Recv-Q and skmem drops, by address and port.
std::map<std::pair<std::string, std::string>, UdpSums> ReadUdp(const NetNs& ns, int* sockets) {
  std::map<std::pair<std::string, std::string>, UdpSums> out;
  *sockets = 0;
  std::pair<std::string, std::string> key;
  for (const std::string& line : Lines(ns.Sh("ss -uamn -H"))) {
    const std::vector<std::string> w = Words(line);
    if (!w.empty() && w[0].starts_with("skmem:(")) {
      const size_t d = w[0].find(",d");
      EXPECT_NE(d, std::string::npos) << line;
      out[key].drops += std::stod(w[0].substr(d + 2));
      continue;
    }
    EXPECT_GE(w.size(), 5u) << line;
    if (w.size() < 5) continue;
    ++*sockets;
    key = AddressAndPort(w[3]);
    out[key].queued += std::stod(w[1]);
  }
  return out;
}

std::map<std::string, double> Family(const Exposition& e, const std::string& name) {
  std::map<std::string, double> out;
  for (const Sample& s : e.Family(name)) {
    const auto state = s.labels.find("state");
    out[state != s.labels.end() ? state->second : ""] = s.value;
  }
  return out;
}

class SocketsKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    ns_ = std::make_unique<NetNs>();
    ns_->Ip(std::string("link add ") + kDevice + " type veth peer name cv1");
    ns_->Ip(std::string("link set ") + kDevice + " up");
    ns_->Ip("link set cv1 up");
    ns_->Ip(std::string("addr add ") + kLinkLocal + "/64 dev " + kDevice + " nodad");
  }

  CorvaneInstance Start(std::vector<std::string> args = {}) {
    CorvaneOptions o;
    o.args = {"--collectors=+sockets"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return CorvaneInstance(*ns_, o);
  }

  std::unique_ptr<NetNs> ns_;
};

// Listeners with known backlogs, filled by connecting without accepting: the
// queue and its limit exact, and as `ss` says.
TEST_F(SocketsKernelTest, ListenQueuesAndLimitsAreExact) {
  Sockets s(*ns_);
  CorvaneInstance c = Start();
  const int plain = s.Listener("127.0.0.1", 7001, 3);
  for (int i = 0; i < 2; ++i) s.Connect("127.0.0.1", 7001);
  // An IPv6 listener that takes IPv4 too: the kernel lists it as "::".
  s.Listener("::", 7002, 5, [](int fd) { SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); });
  s.Connect("127.0.0.1", 7002);
  s.Connect("::1", 7002);
  s.Connect("::1", 7002);
  // A SO_REUSEPORT group is one series.
  const auto reuse = [](int fd) { SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); };
  s.Listener("127.0.0.1", 7003, 4, reuse);
  s.Listener("127.0.0.1", 7003, 6, reuse);
  for (int i = 0; i < 3; ++i) s.Connect("127.0.0.1", 7003);
  s.Listener(kLinkLocal, 7004, 2);
  // An accepted connection leaves the queue.
  s.Accept(plain);
  s.Connect("127.0.0.1", 7001);

  const TcpView before = ReadTcp(*ns_);
  const Exposition e = c.Scrape();
  const std::map<std::pair<std::string, std::string>, std::pair<double, double>> want = {
      {{"127.0.0.1", "7001"}, {2, 3}},
      {{"::", "7002"}, {3, 5}},
      {{"127.0.0.1", "7003"}, {3, 10}},
      {{"fe80::1%cv0", "7004"}, {0, 2}},
  };
  for (const auto& [key, sums] : want) {
    SCOPED_TRACE(key.first + " " + key.second);
    const Labels labels = {{"address", key.first}, {"port", key.second}};
    EXPECT_EQ(e.Value("node_tcp_listen_queue_length", labels), sums.first);
    EXPECT_EQ(e.Value("node_tcp_listen_queue_limit", labels), sums.second);
    EXPECT_EQ(before.listeners.at(key), sums);
  }
  // Every listener of the namespace, the service's own included.
  for (const auto& [key, sums] : before.listeners) {
    const Labels labels = {{"address", key.first}, {"port", key.second}};
    EXPECT_EQ(e.Value("node_tcp_listen_queue_length", labels), sums.first) << key.first;
    EXPECT_EQ(e.Value("node_tcp_listen_queue_limit", labels), sums.second) << key.first;
  }
  EXPECT_EQ(e.Family("node_tcp_listen_queue_length").size(), before.listeners.size());
  EXPECT_EQ(e.Value("corvane_sockets_ports_omitted", {{"protocol", "tcp"}}), 0);
}

// Pairs in every state a test can hold still, counted by state and compared
// with `ss -tan` per state.
TEST_F(SocketsKernelTest, StatesAndQueuedBytesMatchSs) {
  Sockets s(*ns_);
  CorvaneInstance c = Start();
  const int listener = s.Listener("127.0.0.1", 7100, 64);
  for (int i = 0; i < 10; ++i) {
    s.Connect("127.0.0.1", 7100);
    s.Accept(listener);
  }
  // Bytes the server never reads.
  for (int i = 0; i < 3; ++i) {
    const int client = s.Connect("127.0.0.1", 7100);
    s.Accept(listener);
    ASSERT_EQ(send(client, std::string(1000, 'x').data(), 1000, 0), 1000);
  }
  // A sender whose peer's window is full: bytes wait in its send queue.
  {
    const int client = s.Connect("127.0.0.1", 7100);
    s.Accept(listener);
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::string chunk(65536, 'y');
    while (send(client, chunk.data(), chunk.size(), 0) > 0) {
    }
  }
  // TIME_WAIT: the client closes first.
  for (int i = 0; i < 4; ++i) {
    const int client = s.Connect("127.0.0.1", 7100);
    const int server = s.Accept(listener);
    s.Close(client);
    s.Close(server);
  }
  // Half-closed: FIN_WAIT2 and CLOSE_WAIT.
  for (int i = 0; i < 2; ++i) {
    shutdown(s.Connect("127.0.0.1", 7100), SHUT_WR);
    s.Accept(listener);
  }
  // Request sockets: the listener waits for data before it completes them.
  s.Listener("127.0.0.1", 7101, 8, [](int fd) { SetInt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, 60); });
  for (int i = 0; i < 3; ++i) s.Connect("127.0.0.1", 7101);
  // SYN_SENT: a listener whose queue is full drops the next SYNs.
  s.Listener("127.0.0.1", 7102, 1);
  for (int i = 0; i < 2; ++i) s.Connect("127.0.0.1", 7102);
  for (int i = 0; i < 2; ++i) s.Connect("127.0.0.1", 7102, false);
  // The same over IPv6.
  const int listener6 = s.Listener("::1", 7103, 8);
  for (int i = 0; i < 2; ++i) {
    s.Connect("::1", 7103);
    s.Accept(listener6);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const TcpView before = ReadTcp(*ns_);
  const Exposition e = c.Scrape();
  const TcpView after = ReadTcp(*ns_);
  // During the collection the scrape's own connection was two more
  // established sockets; after it, at most one more TIME_WAIT.
  std::map<std::string, double> want = before.states;
  want["established"] += 2;
  EXPECT_EQ(Family(e, "node_tcp_connection_states"), want);
  std::map<std::string, double> settled = after.states;
  settled["time_wait"] = before.states.at("time_wait");
  EXPECT_EQ(settled, before.states) << "the sockets moved during the scrape";
  for (const char* held :
       {"established", "syn_sent", "syn_recv", "fin_wait2", "time_wait", "close_wait", "listen"}) {
    EXPECT_GT(before.states.at(held), 0) << held;
  }
  EXPECT_EQ(e.Value("node_tcp_receive_queued_bytes"), before.receiveQueued);
  EXPECT_EQ(e.Value("node_tcp_transmit_queued_bytes"), before.transmitQueued);
  EXPECT_GT(before.receiveQueued, 3000);
  EXPECT_GT(before.transmitQueued, 0);
}

// UDP receivers that never read until they drop: queued bytes and drops per
// address and port, and the socket count, as `ss -uam` says.
TEST_F(SocketsKernelTest, UdpQueuesAndDropsMatchSs) {
  Sockets s(*ns_);
  CorvaneInstance c = Start();
  s.Bound(SOCK_DGRAM, "127.0.0.1", 7200, [](int fd) { SetInt(fd, SOL_SOCKET, SO_RCVBUF, 2048); });
  s.Bound(SOCK_DGRAM, "::", 7201, [](int fd) { SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); });
  const auto reuse = [](int fd) { SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); };
  s.Bound(SOCK_DGRAM, "127.0.0.1", 7202, reuse);
  s.Bound(SOCK_DGRAM, "127.0.0.1", 7202, reuse);
  s.Bound(SOCK_DGRAM, kLinkLocal, 7203);
  const int sender = s.Bound(SOCK_DGRAM, "127.0.0.1", 7210);
  const int sender6 = s.Bound(SOCK_DGRAM, "::1", 7211);
  for (int i = 0; i < 30; ++i) s.SendTo(sender, "127.0.0.1", 7200, 500);
  for (int i = 0; i < 2; ++i) s.SendTo(sender, "127.0.0.1", 7201, 100);
  s.SendTo(sender6, "::1", 7201, 100);
  for (int i = 0; i < 4; ++i) s.SendTo(sender, "127.0.0.1", 7202, 200);

  int sockets = 0;
  const auto before = ReadUdp(*ns_, &sockets);
  const Exposition e = c.Scrape();
  EXPECT_EQ(e.Value("node_udp_sockets"), sockets);
  EXPECT_EQ(sockets, 7);
  EXPECT_EQ(e.Family("node_udp_receive_queued_bytes").size(), before.size());
  for (const auto& [key, sums] : before) {
    SCOPED_TRACE(key.first + " " + key.second);
    const Labels labels = {{"address", key.first}, {"port", key.second}};
    EXPECT_EQ(e.Value("node_udp_receive_queued_bytes", labels), sums.queued);
    EXPECT_EQ(e.Value("node_udp_socket_drops", labels), sums.drops);
  }
  const UdpSums dropping = before.at({"127.0.0.1", "7200"});
  EXPECT_GT(dropping.drops, 0);
  EXPECT_GT(dropping.queued, 0);
  EXPECT_GT(before.at({"::", "7201"}).queued, 0);
  EXPECT_GT(before.at({"127.0.0.1", "7202"}).queued, 0);
  EXPECT_EQ(before.count({"fe80::1%cv0", "7203"}), 1u);
  EXPECT_EQ(e.Value("corvane_sockets_ports_omitted", {{"protocol", "udp"}}), 0);
}

// With more ports than the bound, the first in address order stay, scrape
// after scrape, and the rest are counted.
TEST_F(SocketsKernelTest, ThePortBoundKeepsTheFirstPorts) {
  Sockets s(*ns_);
  CorvaneInstance c = Start({"--sockets.max-ports=3"});
  for (int port : {7306, 7302, 7305, 7301, 7304, 7303}) s.Bound(SOCK_DGRAM, "127.0.0.1", port);
  s.Bound(SOCK_DGRAM, "::1", 7300);
  // With the service's own 0.0.0.0:9122, six listeners.
  for (int port : {7315, 7311, 7314, 7312, 7313}) s.Listener("127.0.0.2", port, 1);
  const auto ports = [](const Exposition& e, const std::string& family) {
    std::vector<std::string> out;
    for (const Sample& m : e.Family(family)) {
      out.push_back(m.labels.at("address") + ":" + m.labels.at("port"));
    }
    return out;
  };
  for (int scrape = 0; scrape < 3; ++scrape) {
    const Exposition e = c.Scrape();
    EXPECT_EQ(ports(e, "node_udp_socket_drops"),
              (std::vector<std::string>{"127.0.0.1:7301", "127.0.0.1:7302", "127.0.0.1:7303"}));
    EXPECT_EQ(ports(e, "node_tcp_listen_queue_limit"),
              (std::vector<std::string>{"0.0.0.0:9122", "127.0.0.2:7311", "127.0.0.2:7312"}));
    EXPECT_EQ(e.Value("corvane_sockets_ports_omitted", {{"protocol", "udp"}}), 4);
    EXPECT_EQ(e.Value("corvane_sockets_ports_omitted", {{"protocol", "tcp"}}), 3);
    EXPECT_EQ(e.Value("node_udp_sockets"), 7);
  }
}

}  // namespace
}  // namespace corvane::test
