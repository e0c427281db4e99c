// The CPU that the class attributes of every device cost from each source:
// every file of /sys/class/net/<name>/ through the sysfs reader, against one
// RTM_GETLINK dump decoded in full plus one ethtool link modes dump and the
// records built from them (with and without the three files no dump carries),
// and against the two dumps alone with nothing decoded (their kernel floor).
//
// Run it inside the network namespace under test, so that it sees that
// namespace's links and its own /sys:
//   ip netns exec NS build/bench/class_attribute_sources --rounds 33
// Each round runs every way once, in an order that turns each round; it prints
// the median CPU time (user + system) of each way and the medians of the
// per-round ratios to the sysfs reader and to the dump floor. Single-threaded.
#include <linux/ethtool_netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock.h"
#include "kernel/class_attributes.h"
#include "kernel/class_net.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/genetlink.h"
#include "kernel/link_messages.h"

namespace {

using namespace corvane::kernel;

// What a way produced (devices, or messages for the floor), so that the work
// cannot be skipped and runs can be checked.
struct Outcome {
  size_t items = 0;
  size_t failures = 0;
};

Outcome Sysfs() {
  Outcome out;
  auto names = ListClassNetDevices("/sys");
  if (!names) return {0, 1};
  for (const std::string& name : *names) {
    auto attrs = ReadClassNetDevice("/sys", name);
    if (attrs) {
      ++out.items;
    } else {
      ++out.failures;
    }
  }
  return out;
}

// The two dumps and the records; the sysfs-only files read per device when asked.
Outcome Netlink(bool sysfsFiles) {
  Outcome out;
  auto conn = RtnlConn::Open();
  if (!conn) return {0, 1};
  // As a collector would: room for the previous dump's links.
  static size_t previous = 0;
  auto dump = DumpLinkMessages(*conn, {}, previous);
  if (!dump) return {0, 1};
  previous = dump->links.size();
  const LinkModesDump modes = DumpLinkModes();
  if (modes.failure) ++out.failures;
  std::optional<ClassNetDir> dir;
  if (sysfsFiles) {
    auto opened = ClassNetDir::Open("/sys");
    if (!opened) return {0, 1};
    dir.emplace(std::move(*opened));
  }
  for (const LinkMessage& link : dump->links) {
    std::optional<SysfsDeviceFiles> files;
    if (dir) {
      auto read = dir->Read(link.name, link.index, {NeedsSysfsFlags(link), false});
      if (read) files = std::move(*read);
    }
    const InterfaceAttributes attrs =
        BuildInterfaceAttributes(link, modes.Find(link.index), files ? &*files : nullptr);
    out.items += attrs.ifindex ? 1 : 0;
  }
  return out;
}

// The same two requests with every reply message dropped unread.
Outcome DumpFloor() {
  Outcome out;
  const MessageHandler count = [&](const NetlinkMessageView&) -> corvane::util::Result<void> {
    ++out.items;
    return {};
  };
  auto rtnl = RtnlConn::Open();
  if (!rtnl) return {0, 1};
  const ifinfomsg request{};
  if (!rtnl->Stream(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP,
                    std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request), count)) {
    ++out.failures;
  }
  auto genl = GenlConn::Open();
  if (!genl) return {0, 1};
  auto ethtool = genl->ResolveFamily("ethtool");
  if (!ethtool) return {0, 1};
  std::vector<uint8_t> attributes;
  AttributeWriter writer(attributes);
  const size_t header = writer.BeginNested(ETHTOOL_A_LINKMODES_HEADER);
  writer.PutU32(ETHTOOL_A_HEADER_FLAGS, ETHTOOL_FLAG_COMPACT_BITSETS);
  writer.EndNested(header);
  if (!genl->Dump(*ethtool, ETHTOOL_MSG_LINKMODES_GET, attributes, count)) ++out.failures;
  return out;
}

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 33;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  struct Way {
    const char* name;
    std::function<Outcome()> run;
    std::vector<int64_t> cpu;
    Outcome last;
  };
  std::vector<Way> ways = {
      {"sysfs_reader", Sysfs, {}, {}},
      {"dumps", [] { return Netlink(false); }, {}, {}},
      {"dumps_and_3_files", [] { return Netlink(true); }, {}, {}},
      {"dump_floor", DumpFloor, {}, {}},
  };
  for (Way& w : ways) w.last = w.run();  // warm caches once
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < ways.size(); ++k) {
      Way& w = ways[(k + static_cast<size_t>(r)) % ways.size()];
      const int64_t before = corvane::bench::ProcessCpuNs();
      w.last = w.run();
      w.cpu.push_back(corvane::bench::ProcessCpuNs() - before);
    }
  }
  for (const Way& w : ways) {
    std::vector<double> toSysfs;
    std::vector<double> toFloor;
    for (int r = 0; r < rounds; ++r) {
      toSysfs.push_back(static_cast<double>(w.cpu[r]) / static_cast<double>(ways[0].cpu[r]));
      toFloor.push_back(static_cast<double>(w.cpu[r]) / static_cast<double>(ways[3].cpu[r]));
    }
    std::printf("%s cpu_ns=%lld items=%zu failures=%zu per_sysfs=%.3f per_dump_floor=%.2f\n",
                w.name, static_cast<long long>(Median(w.cpu)), w.last.items, w.last.failures,
                Median(toSysfs), Median(toFloor));
  }
  return 0;
}
