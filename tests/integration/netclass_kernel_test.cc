// The network class metrics of the real binary, compared with what the kernel
// publishes under /sys/class/net inside a namespace of the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "kernel_tables.h"
#include "process_state.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

// Every test runs once per source of the class attributes.
class NetClassKernelTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }

  CorvaneOptions Options() const {
    CorvaneOptions o;
    o.args = {"--netclass.source=" + GetParam()};
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, NetClassKernelTest, ::testing::ValuesIn(NetClassSources()),
                         [](const auto& param) { return param.param; });

// Every device's files, read by one grep inside the namespace; files that
// cannot be read are left out.
std::map<std::string, ClassFiles> ReadDevices(const NetNs& ns,
                                              const std::vector<std::string>& devs) {
  int status = 0;  // 2 when some file could not be read
  return ParseClassFiles(ns.Sh(ClassFilesCommand(), &status), devs);
}

std::vector<std::string> Devices(const NetNs& ns) {
  std::vector<std::string> devs;
  std::istringstream in(ns.Sh("ls /sys/class/net"));
  for (std::string d; in >> d;) devs.push_back(d);
  return devs;
}

int64_t ToInt(const std::string& s) { return std::stoll(s, nullptr, 0); }

// Scrapes until the attributes read before and after the scrape agree (a veth
// end that just came up may still change its carrier counters), then compares
// every sample of the collector with the files.
void ExpectMatchesKernel(const NetNs& ns, const CorvaneInstance& c,
                         const std::vector<std::string>& devs, Exposition* scraped = nullptr) {
  Exposition e;
  std::map<std::string, ClassFiles> files;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::map<std::string, ClassFiles> before = ReadDevices(ns, devs);
    e = c.Scrape();
    files = ReadDevices(ns, devs);
    if (files == before) break;
  }
  for (const auto& d : devs) {
    const ClassFiles& f = files[d];
    ASSERT_EQ(f.count("mtu"), 1u) << d << ": the kernel's files were not read";
    const auto text = [&](const std::string& name) {
      return f.count(name) != 0 ? f.at(name) : std::string();
    };
    EXPECT_EQ(e.Value("node_network_up", {{"device", d}}), text("operstate") == "up" ? 1 : 0) << d;
    std::string admin = "unknown";
    if (f.count("flags") != 0) admin = (ToInt(f.at("flags")) & 1) != 0 ? "up" : "down";
    EXPECT_EQ(e.Value("node_network_info", {{"device", d},
                                            {"address", text("address")},
                                            {"broadcast", text("broadcast")},
                                            {"duplex", text("duplex")},
                                            {"operstate", text("operstate")},
                                            {"adminstate", admin},
                                            {"ifalias", text("ifalias")}}),
              1)
        << d;
    for (const auto& p : ClassAttributes()) {
      std::optional<double> want;
      if (f.count(p.file) != 0) {
        int64_t v = ToInt(f.at(p.file));
        if (p.file == "speed") v *= 125000;
        want = static_cast<double>(v);
      }
      EXPECT_EQ(e.Value(p.metric, {{"device", d}}), want) << d << " " << p.metric;
    }
  }
  // Nothing about devices that are not there.
  std::set<std::string> seen;
  for (const auto& s : e.Family("node_network_up")) seen.insert(s.labels.at("device"));
  EXPECT_EQ(seen, std::set<std::string>(devs.begin(), devs.end()));
  if (scraped != nullptr) *scraped = e;
}

TEST_P(NetClassKernelTest, EveryFamilyMatchesTheKernel) {
  NetNs ns;
  ns.Ip("link add va0 type veth peer name vb0");
  ns.Ip("link add vc0 type veth peer name vd0");
  // A software device without a lower link: a dummy where the kernel has the
  // driver, a bridge (without ports) otherwise.
  int status = 0;
  ns.Sh("ip link add soft0 type dummy 2>/dev/null", &status);
  if (status != 0) ns.Ip("link add soft0 type bridge");
  ns.Ip("link add link va0 name mv0 type macvlan");
  ns.Ip("link set va0 mtu 9000 alias 'uplink to core'");
  ns.Ip("link set vb0 mtu 9000 txqueuelen 4242");
  ns.Ip("addr add 10.11.0.1/24 dev va0");
  ns.Ip("addr add 10.11.0.2/24 dev vb0");
  ns.Ip("addr add fd00:11::1/64 dev soft0");
  for (const char* up : {"va0", "vb0", "vc0", "soft0", "mv0"})
    ns.Ip(std::string("link set up dev ") + up);

  CorvaneOptions o = Options();
  o.args.push_back("--self-metrics");
  CorvaneInstance c(ns, o);
  const std::vector<std::string> devs = Devices(ns);
  ASSERT_EQ(devs, (std::vector<std::string>{"lo", "mv0", "soft0", "va0", "vb0", "vc0", "vd0"}));
  Exposition e;
  ExpectMatchesKernel(ns, c, devs, &e);

  // The service read from the source asked for.
  const std::vector<Sample> build = e.Family("corvane_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].labels.at("netclass_source"), GetParam());

  // What the kernel is known to say about these devices.
  EXPECT_EQ(e.Value("node_network_up", {{"device", "va0"}}), 1);
  EXPECT_EQ(e.Value("node_network_up", {{"device", "vd0"}}), 0);
  EXPECT_EQ(e.Value("node_network_up", {{"device", "vc0"}}), 0);  // its peer is down
  EXPECT_EQ(e.Value("node_network_mtu_bytes", {{"device", "va0"}}), 9000);
  EXPECT_EQ(e.Value("node_network_transmit_queue_length", {{"device", "vb0"}}), 4242);
  EXPECT_EQ(e.Value("node_network_speed_bytes", {{"device", "va0"}}), 1250000000);
  EXPECT_EQ(e.Value("node_network_carrier", {{"device", "va0"}}), 1);
  EXPECT_EQ(e.Value("node_network_carrier", {{"device", "vd0"}}), std::nullopt);
  EXPECT_EQ(e.Value("node_network_speed_bytes", {{"device", "vd0"}}), std::nullopt);
  EXPECT_EQ(e.Value("node_network_iface_id", {{"device", "lo"}}), 1);
  // The macvlan's link is its lower device.
  EXPECT_EQ(e.Value("node_network_iface_link", {{"device", "mv0"}}),
            e.Value("node_network_iface_id", {{"device", "va0"}}));
  std::map<std::string, std::string> admin;
  for (const auto& s : e.Family("node_network_info")) {
    admin[s.labels.at("device")] = s.labels.at("adminstate");
  }
  EXPECT_EQ(admin, (std::map<std::string, std::string>{{"lo", "up"},
                                                       {"mv0", "up"},
                                                       {"soft0", "up"},
                                                       {"va0", "up"},
                                                       {"vb0", "up"},
                                                       {"vc0", "up"},
                                                       {"vd0", "down"}}));
  // The administrative state as ip reports it agrees.
  for (const auto& [dev, state] : admin) {
    const std::string link = ns.Ip("-o link show dev " + dev);
    const bool upFlag =
        link.find(",UP") != std::string::npos || link.find("<UP") != std::string::npos;
    EXPECT_EQ(upFlag, state == "up") << link;
    // And so do the MTU and the queue length.
    const auto word = [&](const std::string& key) {
      const size_t at = link.find(" " + key + " ");
      return at == std::string::npos
                 ? std::nullopt
                 : std::optional<double>(std::stod(link.substr(at + key.size() + 2)));
    };
    EXPECT_EQ(e.Value("node_network_mtu_bytes", {{"device", dev}}), word("mtu")) << link;
    EXPECT_EQ(e.Value("node_network_transmit_queue_length", {{"device", dev}}), word("qlen"))
        << link;
  }
  const auto va0 = e.Family("node_network_info");
  bool aliasSeen = false;
  for (const auto& s : va0) aliasSeen |= s.labels.at("ifalias") == "uplink to core";
  EXPECT_TRUE(aliasSeen);

  // Help texts and types.
  EXPECT_EQ(e.help["node_network_up"], "Value is 1 if operstate is 'up', 0 otherwise.");
  EXPECT_EQ(e.type["node_network_up"], "gauge");
  EXPECT_EQ(e.help["node_network_info"],
            "Non-numeric data from /sys/class/net/<iface>, value is always 1.");
  EXPECT_EQ(e.type["node_network_info"], "gauge");
  for (const auto& p : ClassAttributes()) {
    EXPECT_EQ(e.help[p.metric], "Network device property: " + p.metric.substr(13)) << p.metric;
    EXPECT_EQ(e.type[p.metric], p.type) << p.metric;
  }
  EXPECT_EQ(e.errors, std::vector<std::string>{});

  // A later change shows in the next scrape.
  ns.Ip("link set va0 down mtu 1400");
  ExpectMatchesKernel(ns, c, devs, &e);
  EXPECT_EQ(e.Value("node_network_mtu_bytes", {{"device", "va0"}}), 1400);
  EXPECT_EQ(e.Value("node_network_up", {{"device", "vb0"}}), 0);
}

// Enough devices for them to be read in parallel; devices removed between
// scrapes disappear from the next one.
TEST_P(NetClassKernelTest, ManyDevicesAllMatchAndRemovedOnesVanish) {
  NetNs ns;
  TempDir dir;
  std::string batch;
  for (int i = 0; i < 80; ++i) {
    batch += "link add d" + std::to_string(i) + " type bridge\n";
    if (i % 2 == 0) batch += "link set up dev d" + std::to_string(i) + "\n";
    if (i % 5 == 0)
      batch += "link set d" + std::to_string(i) + " mtu " + std::to_string(1000 + i) + "\n";
  }
  WriteFile(dir.File("batch"), batch);
  ns.Ip("-batch " + dir.File("batch"));

  CorvaneInstance c(ns, Options());
  ExpectMatchesKernel(ns, c, Devices(ns));

  std::string del;
  for (int i = 0; i < 80; i += 3) del += "link del d" + std::to_string(i) + "\n";
  WriteFile(dir.File("del"), del);
  ns.Ip("-batch " + dir.File("del"));
  const std::vector<std::string> devs = Devices(ns);
  EXPECT_EQ(devs.size(), 81u - 27u);
  ExpectMatchesKernel(ns, c, devs);
}

// Devices that come and go while scrapes run: every scrape succeeds, and a
// device is reported whole or not at all.
TEST_P(NetClassKernelTest, DevicesChurningDuringScrapesNeverFailAScrape) {
  NetNs ns;
  for (int i = 0; i < 40; ++i) ns.Ip("link add s" + std::to_string(i) + " type bridge");
  CorvaneInstance c(ns, Options());
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int round = 0; round < 15; ++round) {
      for (int i = 0; i < 4; ++i) {
        ns.Ip(fmt::format("link add c{0} type veth peer name pc{0}", i));
        ns.Ip(fmt::format("link set up dev c{}", i));
      }
      for (int i = 0; i < 4; ++i) ns.Ip(fmt::format("link del c{}", i));
    }
    done = true;
  });
  int scrapes = 0;
  while (!done && scrapes < 200) {
    const Exposition e = c.Scrape();
    ++scrapes;
    EXPECT_EQ(e.errors, std::vector<std::string>{});
    std::set<std::string> up, info, mtu;
    for (const auto& s : e.Family("node_network_up")) up.insert(s.labels.at("device"));
    for (const auto& s : e.Family("node_network_info")) info.insert(s.labels.at("device"));
    for (const auto& s : e.Family("node_network_mtu_bytes")) mtu.insert(s.labels.at("device"));
    EXPECT_EQ(up, info);
    EXPECT_EQ(up, mtu);
    EXPECT_GE(up.size(), 41u);
  }
  churn.join();
  EXPECT_GT(scrapes, 0);
  EXPECT_EQ(c.Process().Stderr().find("failed to collect netclass"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
