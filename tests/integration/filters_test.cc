// Device filters and collector selection of the real binary, in network
// namespaces of the test's own: what a filter keeps is compared with what the
// kernel says (sysfs, iproute2), a device renamed at run time follows the
// filter, an excluded device's sysfs directory is never opened (strace),
// collectors left out serve nothing, the service's own scrape metrics pass
// promtool, and bad values end start-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "process_state.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

using std::chrono::seconds;

class FiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces of its own";
  }
};

// One case of a table: a port of its own, the case's configuration lines and
// arguments.
CorvaneOptions CaseOptions(int port, const std::string& config,
                           const std::vector<std::string>& args) {
  CorvaneOptions o;
  o.port = port;
  o.extraConfig = config;
  o.args = args;
  return o;
}

// Runs `commands` (ip commands without the leading "ip", one per line) with
// one `ip -batch` inside `ns`: hundreds of devices take a fraction of a second.
void IpBatch(const NetNs& ns, const std::string& commands) {
  TempDir dir;
  WriteFile(dir.File("batch"), commands);
  ns.Ip("-batch " + dir.File("batch"));
}

// --- the kernel's view --------------------------------------------------------

// What the kernel says about the devices of a namespace at one moment.
struct KernelView {
  // device -> file -> text: operstate, mtu and every statistics/* counter.
  std::map<std::string, std::map<std::string, std::string>> files;
  // device -> IPv4 neighbour entries that are not NOARP, as iproute2 lists them.
  std::map<std::string, double> arp;

  std::set<std::string> Devices() const {
    std::set<std::string> out;
    for (const auto& [device, unused] : files) out.insert(device);
    return out;
  }
  std::string File(const std::string& device, const std::string& file) const {
    const auto d = files.find(device);
    if (d == files.end()) return "";
    const auto f = d->second.find(file);
    return f == d->second.end() ? "" : f->second;
  }
  uint64_t Counter(const std::string& device, const std::string& file) const {
    const std::string text = File(device, file);
    return text.empty() ? 0 : std::stoull(text);
  }
  // What must not change between two readings for a scrape taken between
  // them to be compared exactly: devices, states, MTUs and neighbours.
  bool SameStateAs(const KernelView& other) const {
    if (Devices() != other.Devices() || arp != other.arp) return false;
    for (const std::string& d : Devices()) {
      if (File(d, "operstate") != other.File(d, "operstate") ||
          File(d, "mtu") != other.File(d, "mtu")) {
        return false;
      }
    }
    return true;
  }
};

KernelView ReadKernel(const NetNs& ns) {
  KernelView k;
  // One grep for every file of every device ("dev/path:value" per line); it
  // says 2 when a file could not be read, which the comparison then shows.
  int status = 0;
  std::istringstream lines(
      ns.Sh("cd /sys/class/net && grep -s -H '' */operstate */mtu */statistics/*", &status));
  for (std::string line; std::getline(lines, line);) {
    const size_t slash = line.find('/');
    const size_t colon = line.find(':', slash);
    if (slash == std::string::npos || colon == std::string::npos) continue;
    const std::string path = line.substr(0, colon);
    k.files[line.substr(0, slash)][path.substr(path.rfind('/') + 1)] = line.substr(colon + 1);
  }
  std::istringstream neighbours(ns.Ip("-4 neigh show nud all"));
  for (std::string line; std::getline(neighbours, line);) {
    if (line.find(" NOARP") != std::string::npos) continue;
    std::istringstream words(line);
    std::string address, dev, device;
    if (words >> address >> dev >> device && dev == "dev") ++k.arp[device];
  }
  return k;
}

// Each link statistic the service exposes and the sysfs counters it sums.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Statistics() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kStats = {
      {"receive_bytes", {"rx_bytes"}},
      {"receive_packets", {"rx_packets"}},
      {"receive_errs", {"rx_errors"}},
      {"receive_drop", {"rx_dropped", "rx_missed_errors"}},
      {"receive_fifo", {"rx_fifo_errors"}},
      {"receive_frame", {"rx_frame_errors", "rx_length_errors", "rx_over_errors", "rx_crc_errors"}},
      {"receive_compressed", {"rx_compressed"}},
      {"receive_multicast", {"multicast"}},
      {"receive_nohandler", {"rx_nohandler"}},
      {"transmit_bytes", {"tx_bytes"}},
      {"transmit_packets", {"tx_packets"}},
      {"transmit_errs", {"tx_errors"}},
      {"transmit_drop", {"tx_dropped"}},
      {"transmit_fifo", {"tx_fifo_errors"}},
      {"transmit_colls", {"collisions"}},
      {"transmit_carrier",
       {"tx_carrier_errors", "tx_aborted_errors", "tx_heartbeat_errors", "tx_window_errors"}},
      {"transmit_compressed", {"tx_compressed"}},
  };
  return kStats;
}

using DeviceFilterFn = std::function<bool(const std::string&)>;

// A filter as the service documents it: RE2 patterns over the whole name
// (std::regex_match agrees with RE2 on the plain patterns used here).
DeviceFilterFn Keeps(const std::string& include, const std::string& exclude) {
  return [in = std::regex(include.empty() ? ".*" : include), ex = std::regex(exclude),
          noExclude = exclude.empty()](const std::string& device) {
    return std::regex_match(device, in) && (noExclude || !std::regex_match(device, ex));
  };
}

struct Checked {
  Exposition scrape;
  KernelView kernel;
  std::set<std::string> kept;  // the kernel's devices that the filter keeps
};

std::string FirstOf(const std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size() && i < 20; ++i) out += problems[i] + "\n";
  if (problems.size() > 20) out += "... and " + std::to_string(problems.size() - 20) + " more\n";
  return out;
}

// Scrapes until the kernel's state reads the same before and after the scrape
// (a device that just came up may still change its operstate), then compares
// every per-device sample with the kernel: devices the filter drops are in no
// family at all; every kept device has its link statistics (between the two
// readings), its operstate and MTU, and its IPv4 neighbour count.
Checked ExpectKernelThroughFilter(const NetNs& ns, CorvaneInstance& c,
                                  const DeviceFilterFn& keeps) {
  Checked out;
  KernelView before;
  for (int attempt = 0; attempt < 10; ++attempt) {
    before = ReadKernel(ns);
    out.scrape = c.Scrape();
    out.kernel = ReadKernel(ns);
    if (before.SameStateAs(out.kernel)) break;
  }
  const KernelView& after = out.kernel;
  for (const std::string& d : after.Devices()) {
    if (keeps(d)) out.kept.insert(d);
  }

  // family -> device -> sample, for every sample with a device label.
  std::map<std::string, std::map<std::string, const Sample*>> byDevice;
  for (const Sample& s : out.scrape.samples) {
    const auto device = s.labels.find("device");
    if (device != s.labels.end()) byDevice[s.name][device->second] = &s;
  }
  for (const auto& [family, samples] : byDevice) {
    std::vector<std::string> dropped;
    for (const auto& [device, unused] : samples) {
      if (out.kept.count(device) == 0) dropped.push_back(device);
    }
    EXPECT_EQ(dropped, std::vector<std::string>{}) << family << " has devices the filter drops";
  }
  const auto devicesOf = [&](const std::string& family) {
    std::set<std::string> devices;
    for (const auto& [device, unused] : byDevice[family]) devices.insert(device);
    return devices;
  };

  std::vector<std::string> problems;
  const auto value = [&](const std::string& family, const std::string& device) {
    const auto& samples = byDevice[family];
    const auto it = samples.find(device);
    return it == samples.end() ? std::nullopt : std::optional<double>(it->second->value);
  };
  for (const auto& [stat, files] : Statistics()) {
    const std::string family = "node_network_" + stat + "_total";
    EXPECT_EQ(devicesOf(family), out.kept) << family;
    for (const std::string& d : out.kept) {
      uint64_t low = 0, high = 0;
      for (const std::string& f : files) {
        low += before.Counter(d, f);
        high += after.Counter(d, f);
      }
      const auto v = value(family, d);
      if (!v || *v < static_cast<double>(low) || *v > static_cast<double>(high)) {
        problems.push_back(family + "{device=\"" + d +
                           "\"} = " + (v ? std::to_string(*v) : "none") + ", the kernel said " +
                           std::to_string(low) + " then " + std::to_string(high));
      }
    }
  }
  for (const char* family : {"node_network_up", "node_network_mtu_bytes", "node_network_info"}) {
    EXPECT_EQ(devicesOf(family), out.kept) << family;
  }
  for (const std::string& d : out.kept) {
    const std::string operstate = after.File(d, "operstate");
    if (value("node_network_up", d) != (operstate == "up" ? 1 : 0)) {
      problems.push_back(d + ": node_network_up disagrees with operstate " + operstate);
    }
    if (value("node_network_mtu_bytes", d) != std::stod(after.File(d, "mtu"))) {
      problems.push_back(d + ": node_network_mtu_bytes is not the mtu " + after.File(d, "mtu"));
    }
    const auto info = byDevice["node_network_info"].find(d);
    if (info != byDevice["node_network_info"].end() &&
        info->second->labels.at("operstate") != operstate) {
      problems.push_back(d + ": node_network_info says operstate " +
                         info->second->labels.at("operstate") + ", sysfs " + operstate);
    }
  }
  EXPECT_EQ(FirstOf(problems), "");

  std::map<std::string, double> arpKept, arpExposed;
  for (const auto& [device, count] : after.arp) {
    if (out.kept.count(device) != 0) arpKept[device] = count;
  }
  for (const auto& [device, sample] : byDevice["node_arp_entries"]) {
    arpExposed[device] = sample->value;
  }
  EXPECT_EQ(arpExposed, arpKept);

  // The families without devices are untouched by any filter.
  EXPECT_TRUE(out.scrape.Value("node_sockstat_sockets_used").has_value());
  EXPECT_TRUE(out.scrape.Value("node_netstat_Tcp_InSegs").has_value());
  const std::string err = c.Process().Stderr();
  for (const char* failure :
       {"couldn't get netstats", "failed to collect netclass", "could not get ARP entries"}) {
    EXPECT_EQ(err.find(failure), std::string::npos) << err;
  }
  return out;
}

// The devices of a small host beside `pairs` veth pairs vethNa/vethNb: two
// bridges, a tap, and soft0 (a dummy where the kernel has the driver, a third
// bridge otherwise). Every pair but each third is up; br1 and veth7a have
// their own MTU. IPv4 neighbours sit on br0, tap0, veth1a, veth2b and
// veth151a, and veth1a and lo carry a little traffic.
void AddHostDevices(const NetNs& ns, int pairs) {
  int status = 0;
  ns.Sh("ip link add soft0 type dummy 2>/dev/null", &status);
  if (status != 0) ns.Ip("link add soft0 type bridge");
  std::string batch =
      "link add br0 type bridge\n"
      "link add br1 type bridge\n"
      "tuntap add dev tap0 mode tap\n";
  for (int i = 0; i < pairs; ++i) {
    batch += "link add veth" + std::to_string(i) + "a type veth peer name veth" +
             std::to_string(i) + "b\n";
  }
  for (const char* up : {"br0", "br1", "tap0", "soft0"})
    batch += "link set " + std::string(up) + " up\n";
  for (int i = 0; i < pairs; ++i) {
    if (i % 3 == 0) continue;
    const std::string v = "veth" + std::to_string(i);
    batch += "link set " + v + "a up\nlink set " + v + "b up\n";
  }
  batch +=
      "link set br1 mtu 9000\n"
      "link set veth7a mtu 4000\n"
      "addr add 10.20.0.1/24 dev br0\n"
      "addr add 10.21.0.1/24 dev veth1a\n"
      "neigh add 10.20.0.2 lladdr 02:00:00:00:20:02 dev br0 nud permanent\n"
      "neigh add 10.20.0.3 lladdr 02:00:00:00:20:03 dev br0 nud permanent\n"
      "neigh add 10.22.0.2 lladdr 02:00:00:00:22:02 dev tap0 nud permanent\n"
      "neigh add 10.21.0.2 lladdr 02:00:00:00:21:02 dev veth1a nud permanent\n"
      "neigh add 10.21.0.3 lladdr 02:00:00:00:21:03 dev veth1a nud stale\n"
      "neigh add 10.21.0.4 lladdr 02:00:00:00:21:04 dev veth1a nud reachable\n"
      "neigh add 10.23.0.2 lladdr 02:00:00:00:23:02 dev veth2b nud permanent\n"
      "neigh add 10.23.0.3 lladdr 02:00:00:00:23:03 dev veth2b nud noarp\n"
      "neigh add 10.24.0.2 lladdr 02:00:00:00:24:02 dev veth151a nud permanent\n";
  IpBatch(ns, batch);
  ns.Sh(
      "bash -c 'for i in 1 2 3 4 5; do echo hi >/dev/udp/10.21.0.2/9; "
      "echo hi >/dev/udp/127.0.0.1/9; done'");
}

TEST_F(FiltersTest, WhatAFilterKeepsMatchesTheKernel) {
  NetNs ns;
  AddHostDevices(ns, 200);
  const std::string fileFilter =
      "devices:\n  include: \"br.*|veth.*\"\n  exclude: \"veth[0-9]*b\"\n";
  struct Case {
    std::string name;
    std::string config;             // lines of the configuration file
    std::vector<std::string> args;  // options
    std::string include, exclude;   // the filter that results
    size_t kept;
  };
  const std::vector<Case> cases = {
      // A partial match keeps nothing more: veth1. is not veth10a.
      {"include only", "", {"--devices.include=veth1.|lo"}, "veth1.|lo", "", 3},
      {"exclude only", "", {"--devices.exclude=veth.*"}, "", "veth.*", 5},
      {"both",
       "",
       {"--devices.include=veth.*|br0", "--devices.exclude=veth1[0-9]*a"},
       "veth.*|br0",
       "veth1[0-9]*a",
       290},
      {"an include that matches nothing", "", {"--devices.include=eth[0-9]+"}, "eth[0-9]+", "", 0},
      {"both from the file", fileFilter, {}, "br.*|veth.*", "veth[0-9]*b", 202},
      {"an empty option clears the file's value",
       fileFilter,
       {"--devices.exclude="},
       "br.*|veth.*",
       "",
       402},
      {"an option replaces only its own key",
       "devices:\n  include: \"br.*\"\n  exclude: \"soft0\"\n",
       {"--devices.include=tap0|soft0"},
       "tap0|soft0",
       "soft0",
       1},
  };
  int port = 9200;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    CorvaneInstance c(ns, CaseOptions(port++, cs.config, cs.args));
    ASSERT_TRUE(c.Process().Running()) << c.Process().Stderr();
    const Checked checked = ExpectKernelThroughFilter(ns, c, Keeps(cs.include, cs.exclude));
    EXPECT_EQ(checked.kept.size(), cs.kept);
    EXPECT_EQ(checked.kernel.Devices().size(), 405u);
  }
}

TEST_F(FiltersTest, ARenamedDeviceFollowsTheFilterAtTheNextScrape) {
  NetNs ns;
  IpBatch(ns,
          "link add keep0 type veth peer name other0\n"
          "link set keep0 up\n"
          "link set other0 up\n");
  CorvaneOptions o;
  o.args = {"--devices.include=keep.*"};
  CorvaneInstance c(ns, o);
  ASSERT_TRUE(c.Process().Running()) << c.Process().Stderr();
  const auto rename = [](const std::string& from, const std::string& to) {
    return "link set " + from + " down\nlink set " + from + " name " + to + "\nlink set " + to +
           " up\n";
  };
  struct Step {
    std::string name;
    std::string commands;
    std::set<std::string> kept;
  };
  const std::vector<Step> steps = {
      {"as created", "", {"keep0"}},
      {"renamed out of the filter", rename("keep0", "gone0"), {}},
      {"its peer renamed into it", rename("other0", "keep1"), {"keep1"}},
      {"renamed back into it", rename("gone0", "keep0"), {"keep0", "keep1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.commands.empty()) IpBatch(ns, step.commands);
    // A neighbour on each veth end (taking a device down flushes its
    // entries), so that the ARP counts of kept and dropped devices show.
    std::string neighbours;
    int n = 0;
    for (const std::string& d : ReadKernel(ns).Devices()) {
      if (d == "lo") continue;
      ++n;
      neighbours += "neigh replace 10.30." + std::to_string(n) + ".2 lladdr 02:00:00:00:30:0" +
                    std::to_string(n) + " dev " + d + " nud permanent\n";
    }
    IpBatch(ns, neighbours);
    const Checked checked = ExpectKernelThroughFilter(ns, c, Keeps("keep.*", ""));
    EXPECT_EQ(checked.kept, step.kept);
    EXPECT_EQ(checked.kernel.arp.size(), 2u);
  }
}

TEST_F(FiltersTest, ArpCountsFollowTheFilter) {
  NetNs ns;
  IpBatch(ns,
          "link add keep0 type veth peer name skip0\n"
          "link add skip1 type bridge\n"
          "link set keep0 up\nlink set skip0 up\nlink set skip1 up\n"
          "neigh add 10.40.0.2 lladdr 02:00:00:00:40:02 dev keep0 nud permanent\n"
          "neigh add 10.40.0.3 lladdr 02:00:00:00:40:03 dev keep0 nud stale\n"
          "neigh add 10.40.0.4 lladdr 02:00:00:00:40:04 dev keep0 nud noarp\n"
          "neigh add 10.41.0.2 lladdr 02:00:00:00:41:02 dev skip0 nud permanent\n"
          "neigh add 10.41.0.3 lladdr 02:00:00:00:41:03 dev skip0 nud reachable\n"
          "neigh add 10.42.0.2 lladdr 02:00:00:00:42:02 dev skip1 nud permanent\n");
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    DeviceFilterFn keeps;
    std::map<std::string, double> arp;
  };
  const std::vector<Case> cases = {
      {"exclude", "", {"--devices.exclude=skip.*"}, Keeps("", "skip.*"), {{"keep0", 2}}},
      {"include", "devices:\n  include: skip0\n", {}, Keeps("skip0", ""), {{"skip0", 2}}},
  };
  int port = 9200;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    CorvaneInstance c(ns, CaseOptions(port++, cs.config, cs.args));
    ASSERT_TRUE(c.Process().Running()) << c.Process().Stderr();
    const Checked checked = ExpectKernelThroughFilter(ns, c, cs.keeps);
    EXPECT_EQ(checked.kernel.arp,
              (std::map<std::string, double>{{"keep0", 2}, {"skip0", 2}, {"skip1", 1}}));
    std::map<std::string, double> exposed;
    for (const Sample& s : checked.scrape.Family("node_arp_entries")) {
      exposed[s.labels.at("device")] = s.value;
    }
    EXPECT_EQ(exposed, cs.arp);
  }
}

// --- excluded devices cost no sysfs work ------------------------------------

// The parent pid of `pid`, or -1.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The first child process of `parent`, or -1.
pid_t ChildOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t child = -1;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid > 0 && ParentOf(pid) == parent) {
      child = pid;
      break;
    }
  }
  closedir(proc);
  return child;
}

// One traced openat: every path it names (the argument and, under -y, the
// paths behind its directory descriptor and its result), split into
// components, and the path it opened when it succeeded.
struct TracedOpen {
  std::string line;
  std::set<std::string> components;
  std::string opened;  // "" when it failed, or its result is on another line
};

std::vector<TracedOpen> ReadTrace(const std::string& text) {
  std::vector<TracedOpen> opens;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("openat(") == std::string::npos &&
        line.find("openat resumed") == std::string::npos) {
      continue;
    }
    TracedOpen open{line, {}, ""};
    // Paths appear as "quoted" arguments and as <annotations> after a descriptor.
    static const std::regex kPath(R"re("([^"]*)"|<(/[^>]*)>)re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kPath);
         it != std::sregex_iterator(); ++it) {
      std::istringstream parts((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
      for (std::string part; std::getline(parts, part, '/');) open.components.insert(part);
    }
    static const std::regex kResult(R"(\) = [0-9]+<(/[^>]*)>$)");
    std::smatch result;
    if (std::regex_search(line, result, kResult)) open.opened = result[1].str();
    opens.push_back(std::move(open));
  }
  return opens;
}

TEST_F(FiltersTest, AnExcludedDevicesSysfsDirectoryIsNeverOpened) {
  if (!HaveProgram("strace")) {
    GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh test installs it)";
  }
  NetNs ns;
  IpBatch(ns,
          "link add keep0 type veth peer name skip0\n"
          "link add br0 type bridge\n"
          "link add skip1 type bridge\n"
          "link set keep0 up\nlink set skip0 up\nlink set br0 up\nlink set skip1 up\n");
  // Proven for each source: the netlink one opens only the files no dump carries.
  for (const std::string& source : NetClassSources()) {
    SCOPED_TRACE(source);
    TempDir dir;
    const int port = 9122;
    WriteFile(dir.File("corvane.yaml"), "port: " + std::to_string(port) + "\nlog:\n  log_path: " +
                                            dir.File("corvane.log") + "\n");
    // LeakSanitizer cannot run under ptrace: a sanitizer build is traced without it.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + std::string(asanOptions != nullptr ? asanOptions : "") +
        ":detect_leaks=0";
    Subprocess strace(
        ns.Exec({"strace", "-f", "-y", "-e", "trace=openat", "-o", dir.File("trace"), "-E",
                 noLeakCheck, CorvaneBinary(), "--config=" + dir.File("corvane.yaml"),
                 "--devices.exclude=skip.*", "--netclass.source=" + source}));
    // strace runs the service as its child and outlives it; should the test end
    // early, the service is killed by its pid before strace is.
    struct KillOnExit {
      pid_t pid = -1;
      ~KillOnExit() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } service;
    bool ready = false;
    for (int i = 0; i < 1000 && !ready && strace.Running(); ++i) {
      ready = Fetch(ns, port, "GET", "/healthz").status == 200;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready) << strace.Stderr();
    service.pid = ChildOf(strace.Pid());
    ASSERT_GT(service.pid, 0);

    const HttpResponse r = Fetch(ns, port, "GET", "/metrics");
    ASSERT_EQ(r.status, 200u);
    std::set<std::string> served;
    for (const Sample& s : ParseExposition(r.body).Family("node_network_up")) {
      served.insert(s.labels.at("device"));
    }
    EXPECT_EQ(served, (std::set<std::string>{"br0", "keep0", "lo"}));

    ::kill(service.pid, SIGTERM);
    const auto st = strace.Wait(seconds(10));
    ASSERT_TRUE(st.has_value()) << "the traced service did not stop";
    service.pid = -1;
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << strace.Stderr();

    const std::string trace = ReadFile(dir.File("trace"));
    const std::vector<TracedOpen> opens = ReadTrace(trace);
    ASSERT_FALSE(opens.empty()) << "strace recorded no openat";
    std::vector<std::string> excluded;
    std::map<std::string, int> keptFiles;
    for (const TracedOpen& open : opens) {
      for (const char* skip : {"skip0", "skip1"}) {
        if (open.components.count(skip) != 0) excluded.push_back(open.line);
      }
      for (const std::string keep : {"br0", "keep0", "lo"}) {
        if (open.opened.find('/' + keep + '/') != std::string::npos) ++keptFiles[keep];
      }
    }
    EXPECT_EQ(FirstOf(excluded), "");
    // Positive control: the trace does show the kept devices' attribute files
    // (the netlink source's: ifindex and the three that no dump carries).
    const int files = source == "sysfs" ? 10 : 4;
    for (const char* keep : {"br0", "keep0", "lo"}) EXPECT_GE(keptFiles[keep], files) << keep;
  }
}

// --- start-up errors ----------------------------------------------------------

// The last line of `text`, without its line end.
std::string LastLine(const std::string& text) {
  const std::string trimmed = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const size_t nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

TEST_F(FiltersTest, ABadFilterOrCollectorListEndsStartUpWithStatusOne) {
  NetNs ns;
  struct Case {
    std::string config;             // a bad file value, or
    std::vector<std::string> args;  // a bad option
    std::string name;               // the key or option the message names
    std::string detail;             // what else it says: RE2's reason, the bad name
  };
  const std::vector<Case> cases = {
      {"", {"--devices.include=eth(0"}, "--devices.include", "missing )"},
      {"", {"--devices.exclude=veth[z-a]"}, "--devices.exclude", "z-a"},
      {"", {"--collectors=arp,bogus"}, "--collectors", "bogus"},
      {"", {"--collectors=netdev,sockstat,netdev"}, "--collectors", "netdev"},
      {"", {"--collectors="}, "--collectors", ""},
      {"devices:\n  include: \"eth(0\"\n", {}, "devices.include", "missing )"},
      {"devices:\n  exclude: \"veth[z-a]\"\n", {}, "devices.exclude", "z-a"},
      {"collectors: [arp, bogus]\n", {}, "collectors", "bogus"},
      {"collectors: [netdev, sockstat, netdev]\n", {}, "collectors", "netdev"},
      {"collectors: []\n", {}, "collectors", ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.config + ::testing::PrintToString(cs.args));
    CorvaneOptions o;
    o.waitReady = false;
    o.extraConfig = cs.config;
    o.args = cs.args;
    CorvaneInstance c(ns, o);
    const auto st = c.Process().Wait(seconds(10));
    ASSERT_TRUE(st.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << "wait status " << *st;
    EXPECT_EQ(c.Process().Stdout(), "") << "nothing listened";
    const std::string err = c.Process().Stderr();
    const std::string line = LastLine(err);
    EXPECT_NE(line.find(cs.detail), std::string::npos) << err;
    if (!cs.args.empty()) {
      // The parser's one error line.
      EXPECT_TRUE(line.starts_with("corvane: error: ")) << err;
      EXPECT_TRUE(line.ends_with(", try --help")) << err;
      EXPECT_NE(line.find(cs.name), std::string::npos) << err;
    } else {
      // Set-up's failure: the file, the line and the key; in the log as well.
      const std::string path = c.ConfigPath();
      EXPECT_TRUE(line.starts_with(path + ":")) << err;
      EXPECT_TRUE(std::regex_search(line.substr(std::min(path.size(), line.size())),
                                    std::regex("^:[0-9]+: " + cs.name + R"((\[[0-9]+\])?: )")))
          << err;
      EXPECT_NE(c.Log().find("SetUp error: " + line), std::string::npos) << c.Log();
    }
  }
}

// --- collector selection and the service's own metrics -------------------------

// The collector that serves a family, by the family's name; "" for none.
std::string CollectorOf(const std::string& family) {
  if (family.starts_with("node_arp_")) return "arp";
  if (family.starts_with("node_nf_conntrack_")) return "conntrack";
  if (family.starts_with("node_netstat_")) return "netstat";
  if (family.starts_with("node_sockstat_")) return "sockstat";
  if ((family.starts_with("node_network_receive_") ||
       family.starts_with("node_network_transmit_")) &&
      family.ends_with("_total")) {
    return "netdev";
  }
  if (family.starts_with("node_network_")) return "netclass";
  return "";
}

const std::set<std::string> kSelfFamilies = {"corvane_build_info",
                                             "corvane_scrape_collector_duration_seconds",
                                             "corvane_scrape_collector_success",
                                             "corvane_scrape_collections_total",
                                             "corvane_scrape_duration_seconds",
                                             "corvane_http_requests_total",
                                             "process_cpu_seconds_total",
                                             "process_resident_memory_bytes",
                                             "process_virtual_memory_bytes",
                                             "process_open_fds",
                                             "process_max_fds",
                                             "process_start_time_seconds"};
const std::set<std::string> kAllCollectors = {"arp",    "conntrack", "netclass",
                                              "netdev", "netstat",   "sockstat"};

// A namespace in which every collector has something to serve.
void AddSomethingForEveryCollector(const NetNs& ns) {
  IpBatch(ns,
          "link add va0 type veth peer name vb0\n"
          "link set va0 up\nlink set vb0 up\n"
          "addr add 10.50.0.1/24 dev va0\n"
          "neigh add 10.50.0.2 lladdr 02:00:00:00:50:02 dev va0 nud permanent\n");
}

bool ConntrackLoaded(const NetNs& ns) {
  int status = 0;
  ns.Sh("test -e /proc/sys/net/netfilter/nf_conntrack_count", &status);
  return status == 0;
}

TEST_F(FiltersTest, OnlyTheChosenCollectorsServeAndSelfMetricsCoverThem) {
  NetNs ns;
  AddSomethingForEveryCollector(ns);
  const bool conntrack = ConntrackLoaded(ns);
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    std::set<std::string> collectors;
    bool selfMetrics;
  };
  const std::vector<Case> cases = {
      {"defaults", "", {}, kAllCollectors, false},
      {"option", "", {"--collectors=sockstat,netdev"}, {"netdev", "sockstat"}, false},
      {"file",
       "collectors: [netclass, arp, sockstat]\nself_metrics: true\n",
       {},
       {"arp", "netclass", "sockstat"},
       true},
      {"the option replaces the file's list",
       "collectors: [arp, netstat]\n",
       {"--collectors=conntrack,netdev,sockstat", "--self-metrics"},
       {"conntrack", "netdev", "sockstat"},
       true},
      {"--no-self-metrics over the file",
       "self_metrics: true\n",
       {"--no-self-metrics"},
       kAllCollectors,
       false},
  };
  int port = 9200;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    CorvaneInstance c(ns, CaseOptions(port++, cs.config, cs.args));
    ASSERT_TRUE(c.Process().Running()) << c.Process().Stderr();
    const Exposition e = c.Scrape();

    std::set<std::string> serving, self, other;
    for (const std::string& family : e.FamilyNames()) {
      const std::string collector = CollectorOf(family);
      if (!collector.empty()) {
        serving.insert(collector);
      } else if (kSelfFamilies.count(family) != 0) {
        self.insert(family);
      } else {
        other.insert(family);
      }
    }
    std::set<std::string> want = cs.collectors;
    if (!conntrack) want.erase("conntrack");  // it serves nothing without its module
    EXPECT_EQ(serving, want);
    EXPECT_EQ(self, cs.selfMetrics ? kSelfFamilies : std::set<std::string>{});
    EXPECT_EQ(other, std::set<std::string>{});
    if (!cs.selfMetrics) continue;

    // One series per chosen collector, each a success.
    for (const char* family :
         {"corvane_scrape_collector_duration_seconds", "corvane_scrape_collector_success"}) {
      EXPECT_EQ(e.type.count(family) ? e.type.at(family) : "", "gauge") << family;
      std::set<std::string> collectors;
      for (const Sample& s : e.Family(family)) {
        EXPECT_EQ(s.labels.size(), 1u) << family;
        collectors.insert(s.labels.count("collector") ? s.labels.at("collector") : "");
        if (std::string(family) == "corvane_scrape_collector_success") {
          EXPECT_EQ(s.value, 1) << family << " " << s.labels.at("collector");
        } else {
          EXPECT_GE(s.value, 0) << s.labels.at("collector");
          EXPECT_LT(s.value, 60) << s.labels.at("collector");
        }
      }
      EXPECT_EQ(e.Family(family).size(), cs.collectors.size()) << family;
      EXPECT_EQ(collectors, cs.collectors) << family;
    }
    const std::vector<Sample> build = e.Family("corvane_build_info");
    ASSERT_EQ(build.size(), 1u);
    EXPECT_EQ(build[0].value, 1);
    EXPECT_EQ(build[0].labels.size(), 3u);
    EXPECT_NE(build[0].labels.count("version") ? build[0].labels.at("version") : "", "");
    EXPECT_EQ(build[0].labels.count("revision"), 1u);
    // The class attributes come from netlink unless a test asks otherwise.
    EXPECT_EQ(build[0].labels.count("netclass_source") ? build[0].labels.at("netclass_source") : "",
              "netlink");
    EXPECT_EQ(e.type.count("corvane_build_info") ? e.type.at("corvane_build_info") : "", "gauge");
  }
}

// The process's own figures against what /proc says of it around the scrape,
// and the answers counted by route and status.
TEST_F(FiltersTest, ProcessFiguresAndRequestCountsOfTheSelfMetrics) {
  NetNs ns;
  CorvaneInstance c(ns, CaseOptions(9122, "", {"--self-metrics"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get("/healthz").status, 200u);
  EXPECT_EQ(c.Get("/nope").status, 404u);
  const std::string pid = std::to_string(c.Process().Pid());
  const auto statFields = [&] {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f(2);  // fields 1 and 2, before the rest
    for (std::string w; rest >> w;) f.push_back(w);
    return f;
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::vector<std::string> before = statFields();
  const Exposition e = c.Scrape();
  const std::vector<std::string> after = statFields();
  const auto cpu = [&](const std::vector<std::string>& f) {
    return (std::stod(f[13]) + std::stod(f[14])) / ticks;
  };
  const double gotCpu = e.Value("process_cpu_seconds_total").value_or(-1);
  EXPECT_GE(gotCpu, cpu(before));
  EXPECT_LE(gotCpu, cpu(after));
  const std::string procStat = ReadFile("/proc/stat");
  const double btime = std::stod(procStat.substr(procStat.find("\nbtime ") + 7));
  EXPECT_DOUBLE_EQ(e.Value("process_start_time_seconds").value_or(-1),
                   btime + std::stod(after[21]) / ticks);
  EXPECT_EQ(e.Value("process_virtual_memory_bytes").value_or(-1), std::stod(after[22]))
      << "no thread or mapping comes and goes between scrapes at rest";
  const double pages = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(e.Value("process_resident_memory_bytes").value_or(-1), std::stod(after[23]) * pages,
              4 << 20);
  int fds = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    ++fds;
  }
  EXPECT_NEAR(e.Value("process_open_fds").value_or(-1), fds, 2);
  const std::string limits = ReadFile("/proc/" + pid + "/limits");
  std::istringstream openFiles(limits.substr(limits.find("Max open files") + 14));
  double soft = 0;
  openFiles >> soft;
  EXPECT_EQ(e.Value("process_max_fds").value_or(-1), soft);

  // The readiness check and three more asked /healthz; the scrape itself is
  // answered after it was made.
  EXPECT_EQ(e.Value("corvane_http_requests_total", {{"path", "/healthz"}, {"code", "200"}}), 4);
  EXPECT_EQ(e.Value("corvane_http_requests_total", {{"path", "other"}, {"code", "404"}}), 1);
  EXPECT_FALSE(e.Value("corvane_http_requests_total", {{"path", "/metrics"}, {"code", "200"}}));
  EXPECT_EQ(
      c.Scrape().Value("corvane_http_requests_total", {{"path", "/metrics"}, {"code", "200"}}), 1);
  EXPECT_GT(e.Value("corvane_scrape_duration_seconds").value_or(-1), 0);
}

TEST_F(FiltersTest, SelfMetricsPassPromtool) {
  if (!HaveProgram("promtool")) GTEST_SKIP() << "promtool is not installed";
  NetNs ns;
  AddSomethingForEveryCollector(ns);
  CorvaneOptions o;
  // netstat's kernel-given names have findings of their own, allow-listed
  // where prometheus_e2e_test judges the full answer; without them promtool
  // must find nothing at all.
  o.args = {"--collectors=arp,conntrack,netclass,netdev,sockstat", "--self-metrics",
            "--devices.exclude=vb.*"};
  CorvaneInstance c(ns, o);
  ASSERT_TRUE(c.Process().Running()) << c.Process().Stderr();
  const HttpResponse r = c.Get("/metrics");
  ASSERT_EQ(r.status, 200u);
  ASSERT_NE(r.body.find("corvane_scrape_collector_success{"), std::string::npos) << r.body;
  TempDir dir;
  WriteFile(dir.File("metrics.txt"), r.body);
  int status = 0;
  const std::string out = test::Run(
      {"sh", "-c", "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace corvane::test
