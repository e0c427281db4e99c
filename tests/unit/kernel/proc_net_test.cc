#include "kernel/proc_net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_tree.h"

namespace corvane::kernel {
namespace {

using test::ProcTree;

// Shortened from a real host.
constexpr char kNetstat[] =
    "TcpExt: SyncookiesSent SyncookiesRecv ListenOverflows ListenDrops TCPTimeouts\n"
    "TcpExt: 0 0 3 4 17\n"
    "IpExt: InNoRoutes InOctets OutOctets InCsumErrors\n"
    "IpExt: 0 43352650 56139 0\n"
    "MPTcpExt: MPCapableSYNRX\n"
    "MPTcpExt: 0\n";

constexpr char kSnmp[] =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors\n"
    "Ip: 2 64 3629 0\n"
    "Icmp: InMsgs InErrors OutMsgs\n"
    "Icmp: 1 0 1\n"
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens InSegs InErrs CurrEstab\n"
    "Tcp: 1 200 120000 -1 26 3373 0 2\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams\n"
    "Udp: 200 1 0 199\n";

constexpr char kSnmp6[] =
    "Ip6InReceives                   \t1\n"
    "Ip6InOctets                     \t76\n"
    "Icmp6InMsgs                     \t0\n"
    "Icmp6InErrors                   \t0\n"
    "Icmp6OutType133                 \t3\n"
    "Udp6InDatagrams                 \t5\n"
    "UdpLite6InDatagrams             \t0\n";

TEST(ParseNetStats, ReadsHeaderValuePairs) {
  auto t = ParseNetStats(kNetstat, "/proc/net/netstat");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->size(), 3u);
  EXPECT_EQ(t->at("TcpExt").at("ListenDrops"), "4");
  EXPECT_EQ(t->at("TcpExt").size(), 5u);
  EXPECT_EQ(t->at("IpExt").at("InOctets"), "43352650");
  EXPECT_EQ(t->at("MPTcpExt").at("MPCapableSYNRX"), "0");

  auto s = ParseNetStats(kSnmp, "/proc/net/snmp");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->at("Tcp").at("MaxConn"), "-1");
  EXPECT_EQ(s->at("Tcp").count("Tcp:"), 0u);  // the protocol part is not a field
  EXPECT_EQ(s->at("Udp").at("OutDatagrams"), "199");
}

TEST(ParseNetStats, EdgeCasesAndFailures) {
  const std::string mismatch = "mismatch field count mismatch in /p/netstat: ";
  struct Case {
    std::string in;
    ProtocolTable want;  // when error is ""
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      // A protocol with no fields at all.
      {"Empty:\nEmpty:\n", {{"Empty", {}}}, ""},
      // An odd line count: the last header pairs with an empty value line.
      {"A: x\nA: 1\nB:\n", {{"A", {{"x", "1"}}}, {"B", {}}}, ""},
      {"A: x\nA: 1\nB: y\n", {}, mismatch + "B"},
      {"A: x y\nA: 1\n", {}, mismatch + "A"},
      {"A: x\nA: 1 2\n", {}, mismatch + "A"},
      // Consecutive spaces make empty parts, which then count.
      {"A: x  y\nA: 1 2\n", {}, mismatch + "A"},
      {"A: x  y\nA: 1  2\n", {{"A", {{"x", "1"}, {"", ""}, {"y", "2"}}}}, ""},
      // A protocol seen again replaces its earlier fields.
      {"A: x y\nA: 1 2\nA: z\nA: 3\n", {{"A", {{"z", "3"}}}}, ""},
      // Values are kept as written, numbers or not; CRs are dropped.
      {"A: x y\r\nA: 0x1f zz\r\n", {{"A", {{"x", "0x1f"}, {"y", "zz"}}}}, ""},
      // The last character is cut whatever it is.
      {"Tcp x\nTcp 1\n", {{"Tc", {{"x", "1"}}}}, ""},
      {"A: x\n\n", {}, mismatch + "A"},
      {"\nA: 1\n", {}, "empty header line in /p/netstat"},
      {"A: " + std::string(70000, 'x') + "\n", {}, "line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ParseNetStats(c.in, "/p/netstat");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error) << c.in.substr(0, 40);
    }
  }
}

TEST(ParseSNMP6Stats, SplitsNameAtTheFirstSix) {
  auto t = ParseSnmp6Stats(kSnmp6);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->at("Ip6").at("InReceives"), "1");
  EXPECT_EQ(t->at("Ip6").at("InOctets"), "76");
  EXPECT_EQ(t->at("Icmp6").at("OutType133"), "3");
  EXPECT_EQ(t->at("Udp6").at("InDatagrams"), "5");
  EXPECT_EQ(t->at("UdpLite6").at("InDatagrams"), "0");

  const ProtocolTable odd = *ParseSnmp6Stats(
      "NoSixHere 1\n"        // skipped: no "6"
      "Ip6Lonely\n"          // skipped: one field
      "\n"                   // skipped: no field
      "  Ip6X  1  extra \n"  // further fields ignored
      "Ip6X 2\n"             // a later value wins
      "6Lead 4\n"            // the protocol is just "6"
      "Ip6 5\n");            // the field name is empty
  EXPECT_EQ(odd, (ProtocolTable{{"Ip6", {{"X", "2"}, {"", "5"}}}, {"6", {{"Lead", "4"}}}}));

  EXPECT_EQ(ParseSnmp6Stats(std::string(70000, '6')).error().Text(),
            "line longer than 65536 bytes");
}

TEST(GetNetStats, FilesAndMissingFiles) {
  ProcTree tree;
  tree.Write("net/netstat", kNetstat);
  tree.Write("net/snmp6", kSnmp6);
  EXPECT_TRUE(GetNetStats(tree.Path("net/netstat")));
  EXPECT_EQ(GetSnmp6Stats(tree.Path("net/snmp6"))->at("Ip6").size(), 2u);

  const auto missing = GetNetStats(tree.Path("net/snmp"));
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(),
            "open " + tree.Path("net/snmp") + ": no such file or directory");

  // No snmp6 (a host without IPv6) is an empty table, not a failure.
  tree.Remove("net/snmp6");
  auto none = GetSnmp6Stats(tree.Path("net/snmp6"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  tree.MakeDir("net/snmp6");
  EXPECT_EQ(GetSnmp6Stats(tree.Path("net/snmp6")).error().Text(),
            "read " + tree.Path("net/snmp6") + ": is a directory");
  tree.Write("net/snmp", "Ip: a b\nIp: 1\n");
  EXPECT_EQ(GetNetStats(tree.Path("net/snmp")).error().Text(),
            "mismatch field count mismatch in " + tree.Path("net/snmp") + ": Ip");
}

}  // namespace
}  // namespace corvane::kernel
