// NetClassFixture: devices for the tests of NetClassCollector, given as the
// files their /sys/class/net/<name>/ directory holds, and served to either
// source: the sysfs source reads the tree itself; the netlink source gets the
// link messages and ethtool entries the kernel sends for such a device, built
// here from the same files, and reads the three sysfs-only files from the
// tree. For a device whose files are those a real device has, both sources
// give the same metrics.
//
// The announcements of link changes the netlink source keeps those files by
// are the test's: nothing is announced unless Announce or LoseAnnouncements
// says so (the first scrape, as with the kernel's socket, knows nothing).
#ifndef CORVANE_TESTS_UNIT_COLLECTORS_NETCLASS_FIXTURE_H_
#define CORVANE_TESTS_UNIT_COLLECTORS_NETCLASS_FIXTURE_H_

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/netclass.h"
#include "kernel/class_net.h"
#include "sysfs_tree.h"
#include "util/unique_fd.h"

namespace corvane::test {

using Files = std::map<std::string, std::string>;

inline std::optional<std::string> FileText(const Files& files, const std::string& name) {
  const auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  std::string text = it->second;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline std::optional<int64_t> FileInt(const Files& files, const std::string& name) {
  const auto text = FileText(files, name);
  if (!text) return std::nullopt;
  return kernel::ParseAttributeInt(*text);
}

inline kernel::LinkBytes HexBytes(const std::string& text) {
  kernel::LinkBytes b;
  for (size_t at = 0; at + 2 <= text.size() && b.size < b.bytes.size(); at += 3) {
    b.bytes[b.size++] = static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
  }
  return b;
}

// What the kernel sends for a device with these class/net files.
struct NetlinkDevice {
  kernel::LinkMessage link;
  std::optional<kernel::LinkModes> modes;
};

inline NetlinkDevice DeviceFromFiles(const std::string& name, const Files& files,
                                     int32_t defaultIndex) {
  static constexpr std::array<std::string_view, 7> kOperStates = {
      "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};
  NetlinkDevice d;
  kernel::LinkMessage& l = d.link;
  l.name = name;
  l.hasAttributes = true;
  l.index = static_cast<int32_t>(FileInt(files, "ifindex").value_or(defaultIndex));
  l.deviceType = static_cast<uint16_t>(FileInt(files, "type").value_or(1));
  const std::optional<int64_t> flags = FileInt(files, "flags");
  const std::string operstate = FileText(files, "operstate").value_or("");
  const bool up = flags ? (*flags & IFF_UP) != 0 : operstate == "up";
  uint32_t deviceFlags = flags ? static_cast<uint32_t>(*flags) : (up ? IFF_UP : 0);
  if (FileInt(files, "carrier").value_or(0) == 1) deviceFlags |= IFF_RUNNING | IFF_LOWER_UP;
  if (FileInt(files, "dormant").value_or(0) == 1) deviceFlags |= IFF_DORMANT;
  l.deviceFlags = deviceFlags;
  // Without a flags file there is nothing to build `flags` from: a message
  // without IFLA_ALLMULTI sends the collector to the (missing) file.
  if (flags) {
    l.promiscuity = (*flags & IFF_PROMISC) != 0 ? 1 : 0;
    l.allmulti = (*flags & IFF_ALLMULTI) != 0 ? 1 : 0;
  }
  for (size_t i = 0; i < kOperStates.size(); ++i) {
    if (operstate == kOperStates[i]) l.operState = static_cast<uint8_t>(i);
  }
  const auto u32 = [&](const char* file) -> std::optional<uint32_t> {
    if (auto v = FileInt(files, file)) return static_cast<uint32_t>(*v);
    return std::nullopt;
  };
  l.mtu = u32("mtu");
  l.txQueueLen = u32("tx_queue_len");
  l.group = u32("netdev_group");
  l.carrierChanges = u32("carrier_changes");
  l.carrierUpCount = u32("carrier_up_count");
  l.carrierDownCount = u32("carrier_down_count");
  if (auto v = FileInt(files, "link_mode")) l.linkMode = static_cast<uint8_t>(*v);
  if (auto v = FileInt(files, "carrier")) l.carrier = static_cast<uint8_t>(*v);
  if (auto v = FileInt(files, "iflink"); v && *v != l.index) l.link = static_cast<uint32_t>(*v);
  if (auto v = FileText(files, "address")) l.address = HexBytes(*v);
  if (auto v = FileText(files, "broadcast")) l.broadcast = HexBytes(*v);
  // The file holds the alias and a line end.
  if (auto it = files.find("ifalias"); it != files.end()) {
    l.ifAlias =
        it->second.ends_with('\n') ? it->second.substr(0, it->second.size() - 1) : it->second;
  }
  const std::optional<int64_t> speed = FileInt(files, "speed");
  const std::optional<std::string> duplex = FileText(files, "duplex");
  if (speed || duplex) {
    kernel::LinkModes& m = d.modes.emplace();
    m.index = l.index;
    m.name = name;
    if (speed) m.speed = static_cast<uint32_t>(*speed);
    if (duplex) {
      m.duplex = *duplex == "full" ? DUPLEX_FULL : *duplex == "half" ? DUPLEX_HALF : DUPLEX_UNKNOWN;
    }
  }
  return d;
}

class NetClassFixture {
 public:
  SysfsTree& Tree() { return tree_; }
  const std::string& Root() const { return tree_.Root(); }

  // A device with these files: in the tree, and in the dumps.
  void AddDevice(const std::string& name, const Files& files) {
    tree_.AddDevice(name, files);
    AddLinkOnly(name, files);
  }

  // A device the dumps report with these files, whatever the tree holds.
  void AddLinkOnly(const std::string& name, const Files& files) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->devices.push_back(
        DeviceFromFiles(name, files, static_cast<int32_t>(state_->devices.size()) + 100));
  }

  // The device of that name, to change what the dumps say of it.
  kernel::LinkMessage& Link(const std::string& name) {
    for (NetlinkDevice& d : state_->devices) {
      if (d.link.name == name) return d.link;
    }
    static kernel::LinkMessage none;
    return none;
  }

  void Announce(int32_t index) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->announced.push_back(index);
  }
  void LoseAnnouncements() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->lost = true;
  }
  // How often the dumps were asked for.
  int LinkDumps() const { return state_->linkDumps; }

  // What the netlink source reads, served from here.
  collectors::NetlinkClassSources Sources() const {
    collectors::NetlinkClassSources s;
    s.links = [state = state_](const kernel::LinkSelector& decodeInFull,
                               size_t) -> util::Result<kernel::LinkDump> {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->linkDumps;
      kernel::LinkDump dump;
      for (const NetlinkDevice& d : state->devices) {
        kernel::LinkMessage link = d.link;
        if (decodeInFull && !decodeInFull(link.name)) {
          kernel::LinkMessage named;
          named.index = link.index;
          named.name = link.name;
          named.nameOnly = true;
          link = named;
        }
        dump.links.push_back(std::move(link));
      }
      if (state->dumpFailure) return *state->dumpFailure;
      return dump;
    };
    s.linkModes = [state = state_] {
      std::lock_guard<std::mutex> lock(state->mu);
      kernel::LinkModesDump dump = state->modes;
      if (state->modesFromDevices) {
        for (const NetlinkDevice& d : state->devices) {
          if (d.modes && (d.link.deviceFlags & IFF_UP) != 0) dump.links.push_back(*d.modes);
        }
        std::sort(dump.links.begin(), dump.links.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
      }
      return dump;
    };
    s.changes = [state = state_] {
      std::lock_guard<std::mutex> lock(state->mu);
      kernel::LinkChanges changes;
      changes.indices = std::move(state->announced);
      state->announced.clear();
      changes.lost = std::exchange(state->lost, false);
      return changes;
    };
    return s;
  }

  // The ethtool dump: the devices' entries (false: none), with this failure.
  void SetLinkModes(bool fromDevices, std::optional<util::Error> failure, bool familyMissing) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->modesFromDevices = fromDevices;
    state_->modes.failure = std::move(failure);
    state_->modes.familyMissing = familyMissing;
  }
  void FailLinkDump(util::Error e) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->dumpFailure = std::move(e);
  }

  // The collector of `source` over this fixture.
  std::unique_ptr<collectors::NetClassCollector> Collector(
      collectors::NetClassSource source,
      const logger::CollectorLogger& log = logger::DefaultCollectorLogger(),
      std::shared_ptr<const collectors::DeviceFilter> filter = nullptr,
      std::string root = "") const {
    return std::make_unique<collectors::NetClassCollector>(root.empty() ? Root() : root, log,
                                                           std::move(filter), source, Sources());
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<NetlinkDevice> devices;
    std::vector<int32_t> announced;
    bool lost = true;  // the first drain knows nothing, as the kernel's socket at its opening
    kernel::LinkModesDump modes;
    bool modesFromDevices = true;
    std::optional<util::Error> dumpFailure;
    int linkDumps = 0;
  };

  SysfsTree tree_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records which of the watched directories, or files in them, are opened.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void Watch(const std::string& dir, const std::string& device) {
    const int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << dir;
    devices_[wd] = device;
  }

  // The devices whose directory or files were opened since the last call.
  std::set<std::string> Opened() {
    std::set<std::string> out;
    alignas(struct inotify_event) std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buffer.data(), buffer.size());
      if (n <= 0) {
        EXPECT_EQ(errno, EAGAIN);
        return out;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
        EXPECT_EQ(e->mask & IN_Q_OVERFLOW, 0u);
        if (auto it = devices_.find(e->wd); it != devices_.end()) out.insert(it->second);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

 private:
  util::UniqueFd fd_;
  std::map<int, std::string> devices_;
};

// The name of a source, for parameterised test names.
inline std::string SourceName(const ::testing::TestParamInfo<collectors::NetClassSource>& info) {
  return std::string(collectors::NetClassSourceName(info.param));
}

}  // namespace corvane::test

#endif  // CORVANE_TESTS_UNIT_COLLECTORS_NETCLASS_FIXTURE_H_
