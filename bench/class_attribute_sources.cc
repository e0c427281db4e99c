// The CPU that the class attributes of every device cost from each source:
// every file of /sys/class/net/<name>/ through the sysfs reader, against one
// RTM_GETLINK dump decoded in full plus one ethtool link modes dump and the
// records built from them, and against the two dumps alone with nothing
// decoded (their kernel floor). The three files no dump carries
// (addr_assign_type, name_assign_type, dev_id) are read in each of the ways a
// collector could read them:
//   dumps_and_3_files   opened, read and closed at every pass, with ifindex
//   dumps_and_pread     pread at every pass on descriptors kept open from the
//                       first, reopened when a device is not the one they
//                       were opened for
//   dumps_and_cache     kept from the first pass, forgotten for a device the
//                       kernel announces a change of (RTNLGRP_LINK), read
//                       again then
//
// Run it inside the network namespace under test, so that it sees that
// namespace's links and its own /sys:
//   ip netns exec NS build/bench/class_attribute_sources --rounds 33
// Each round runs every way once, in an order that turns each round; it prints
// the median CPU time (user + system) of each way and the medians of the
// per-round ratios to the sysfs reader and to the dump floor. Single-threaded.
#include <fcntl.h>
#include <linux/ethtool_netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "kernel/class_attributes.h"
#include "kernel/class_net.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/genetlink.h"
#include "kernel/link_messages.h"
#include "kernel/link_notifications.h"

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

// How the three sysfs-only files are had.
enum class Files { kNone, kOpenEach, kPread, kCache };

// The descriptors of one device's three files, kept open, and the index of the
// device they were opened for.
struct KeptFiles {
  std::string name;
  int32_t index = 0;
  std::array<int, 3> fds{-1, -1, -1};
  void Close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

constexpr std::array<const char*, 3> kSysfsOnly = {"addr_assign_type", "dev_id",
                                                   "name_assign_type"};

// Opens <name>/ifindex and, when it is `index`, the three files.
bool OpenKept(int dirFd, const LinkMessage& link, KeptFiles* kept) {
  kept->Close();
  kept->name = link.name;
  kept->index = link.index;
  char path[96];
  char value[128];
  std::snprintf(path, sizeof path, "%s/ifindex", link.name.c_str());
  const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, value, sizeof value - 1);
  ::close(fd);
  if (n <= 0 || std::atoi(std::string(value, static_cast<size_t>(n)).c_str()) != link.index) {
    return false;
  }
  for (size_t i = 0; i < kSysfsOnly.size(); ++i) {
    std::snprintf(path, sizeof path, "%s/%s", link.name.c_str(), kSysfsOnly[i]);
    kept->fds[i] = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  return true;
}

// Reads the kept files again; false when the device they belong to is gone.
bool PreadKept(const KeptFiles& kept, SysfsDeviceFiles* files) {
  char value[128];
  std::optional<int64_t>* members[] = {&files->addr_assign_type, &files->dev_id,
                                       &files->name_assign_type};
  files->ifindex = kept.index;
  for (size_t i = 0; i < kept.fds.size(); ++i) {
    if (kept.fds[i] < 0) continue;
    const ssize_t n = ::pread(kept.fds[i], value, sizeof value, 0);
    if (n < 0) {
      if (errno == ENODEV) return false;
      continue;
    }
    *members[i] = ParseAttributeInt(AttributeText(std::string_view(value, static_cast<size_t>(n))));
  }
  return true;
}

// What the pread and cache ways keep from pass to pass.
struct Kept {
  std::optional<ClassNetDir> dir;
  std::unordered_map<int32_t, KeptFiles> descriptors;
  std::optional<LinkNotifications> notifications;
  std::unordered_map<int32_t, SysfsDeviceFiles> cache;
};

// The three files of `link` the way `how` asks.
std::optional<SysfsDeviceFiles> SysfsOnly(Files how, const LinkMessage& link, Kept& kept,
                                          const ClassNetDir& dir) {
  switch (how) {
    case Files::kNone:
      return std::nullopt;
    case Files::kOpenEach: {
      auto read = dir.Read(link.name, link.index, {NeedsSysfsFlags(link), false});
      if (!read) return std::nullopt;
      return *read;
    }
    case Files::kPread: {
      KeptFiles& k = kept.descriptors[link.index];
      SysfsDeviceFiles files;
      if ((k.name != link.name || k.index != link.index || !PreadKept(k, &files)) &&
          !(OpenKept(dir.Fd(), link, &k) && PreadKept(k, &files))) {
        return std::nullopt;
      }
      return files;
    }
    case Files::kCache: {
      auto it = kept.cache.find(link.index);
      if (it != kept.cache.end()) return it->second;
      auto read = dir.Read(link.name, link.index, {NeedsSysfsFlags(link), false});
      if (!read) return std::nullopt;
      kept.cache.emplace(link.index, *read);
      return *read;
    }
  }
  return std::nullopt;
}

// The two dumps and the records, with the sysfs-only files had as `how` says.
Outcome Netlink(Files how, Kept& kept) {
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
  std::optional<ClassNetDir> opened;
  const ClassNetDir* dir = nullptr;
  if (how == Files::kOpenEach) {
    auto o = ClassNetDir::Open("/sys");
    if (!o) return {0, 1};
    opened.emplace(std::move(*o));
    dir = &*opened;
  } else if (how != Files::kNone) {
    if (!kept.dir) {
      auto o = ClassNetDir::Open("/sys");
      if (!o) return {0, 1};
      kept.dir.emplace(std::move(*o));
    }
    dir = &*kept.dir;
  }
  if (how == Files::kCache) {
    if (!kept.notifications) {
      auto n = LinkNotifications::Open();
      if (!n) return {0, 1};
      kept.notifications.emplace(std::move(*n));
    }
    const LinkChanges changes = kept.notifications->Drain();
    if (changes.lost) kept.cache.clear();
    for (int32_t index : changes.indices) kept.cache.erase(index);
  }
  for (const LinkMessage& link : dump->links) {
    const std::optional<SysfsDeviceFiles> files =
        dir != nullptr ? SysfsOnly(how, link, kept, *dir) : std::nullopt;
    const InterfaceAttributes attrs =
        BuildInterfaceAttributes(link, modes.Find(link.index), files ? &*files : nullptr);
    out.items += attrs.ifindex ? 1 : 0;
    out.failures += dir != nullptr && !files ? 1 : 0;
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
  Kept pread;
  Kept cache;
  Kept none;
  std::vector<Way> ways = {
      {"sysfs_reader", Sysfs, {}, {}},
      {"dump_floor", DumpFloor, {}, {}},
      {"dumps", [&] { return Netlink(Files::kNone, none); }, {}, {}},
      {"dumps_and_3_files", [&] { return Netlink(Files::kOpenEach, none); }, {}, {}},
      {"dumps_and_pread", [&] { return Netlink(Files::kPread, pread); }, {}, {}},
      {"dumps_and_cache", [&] { return Netlink(Files::kCache, cache); }, {}, {}},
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
      toFloor.push_back(static_cast<double>(w.cpu[r]) / static_cast<double>(ways[1].cpu[r]));
    }
    std::printf("%s cpu_ns=%lld items=%zu failures=%zu per_sysfs=%.3f per_dump_floor=%.2f\n",
                w.name, static_cast<long long>(Median(w.cpu)), w.last.items, w.last.failures,
                Median(toSysfs), Median(toFloor));
  }
  return 0;
}
