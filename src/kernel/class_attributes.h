// The class attributes of a device (InterfaceAttributes, as ReadClassNetDevice
// reads them from /sys/class/net/<name>/) built from its link message and its
// ethtool link modes, byte for byte what the sysfs reader gives; and the reader
// of the few class/net files that no dump carries.
//
// Where the dumps and sysfs part, the kernel's show functions decide:
//  - `flags` is dev->flags, while ifi_flags is dev_get_flags(): IFF_RUNNING,
//    IFF_LOWER_UP, IFF_DORMANT, IFF_PROMISC and IFF_ALLMULTI are dropped from
//    ifi_flags, then PROMISC set when IFLA_PROMISCUITY > 0 and ALLMULTI when
//    IFLA_ALLMULTI > 0. A message without IFLA_ALLMULTI (before Linux 6.1)
//    cannot give them: `flags` then comes from sysfs (NeedsSysfsFlags).
//  - `carrier`, `dormant`, `speed` and `duplex` are absent unless the device is
//    up (sysfs answers EINVAL), and `operstate` is "down".
//  - `iflink` is IFLA_LINK when present, else the device's own index; the
//    unsigned 32-bit values that sysfs prints with %d (mtu, tx_queue_len,
//    netdev_group, the carrier counters, speed) as signed 32-bit.
//  - `address` and `broadcast` as lower-case hexadecimal bytes joined by ':'
//    (empty without an address); `phys_port_id` and `phys_switch_id` without
//    separators; `ifalias` and `phys_port_name` as the sysfs reader keeps the
//    file's first kMaxAttributeBytes bytes; `duplex` "half", "full" or
//    "unknown"; `operstate` by the kernel's name table.
//  - `addr_assign_type`, `name_assign_type` and `dev_id` exist in sysfs only.
//    They, and sysfs's `flags`, `speed` and `duplex`, are used only when the
//    sysfs `ifindex` read with them is the link's index (/sys/class/net shows
//    the devices of the namespace that sysfs was mounted in, which need not be
//    the one dumped).
//
// Thread-safety: pure functions; a ClassNetDir may be read from any threads.
#ifndef CORVANE_KERNEL_CLASS_ATTRIBUTES_H_
#define CORVANE_KERNEL_CLASS_ATTRIBUTES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/class_net.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/link_messages.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

// The class/net files read for a device: those no dump carries, and those a
// dump could not give this time. Named after the files.
// NOLINTBEGIN(readability-identifier-naming)
struct SysfsDeviceFiles {
  std::optional<int64_t> ifindex;  // the device these were read from
  std::optional<int64_t> addr_assign_type;
  std::optional<int64_t> name_assign_type;
  std::optional<int64_t> dev_id;
  std::optional<int64_t> flags;  // read when asked
  std::optional<int64_t> speed;  // read when asked, with duplex
  std::string duplex;

  bool operator==(const SysfsDeviceFiles&) const = default;
};
// NOLINTEND(readability-identifier-naming)

// The files a read takes beyond ifindex.
struct SysfsFileChoice {
  bool flags = false;           // for a message without IFLA_ALLMULTI
  bool speedAndDuplex = false;  // for an up device the ethtool dump did not give
  bool sysfsOnly = true;        // the three that no dump carries
};

// <root>/class/net, open for reading device files relative to it.
class ClassNetDir {
 public:
  // Fails with "cannot access dir %q: %w".
  static util::Result<ClassNetDir> Open(const std::string& root);

  // Reads <device>/ifindex and, when it is `index`, the files chosen (by
  // default the sysfs-only ones); each with one open, one read of at most kMaxAttributeBytes
  // and one close, relative to the directory. A missing, forbidden or
  // unsupported file is absent (a device not in this sysfs has no ifindex);
  // any other failure is "failed to read file %q: %w".
  util::Result<SysfsDeviceFiles> Read(std::string_view device, int32_t index,
                                      SysfsFileChoice choice = {}) const;

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

 private:
  ClassNetDir(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  util::UniqueFd fd_;
  std::string path_;
};

// Whether the device is up (IFF_UP): only then does sysfs answer carrier,
// dormant, speed and duplex.
bool LinkIsUp(const LinkMessage& link);

// Whether `flags` must come from sysfs: the message has no IFLA_ALLMULTI.
bool NeedsSysfsFlags(const LinkMessage& link);

// The device's class attributes. `modes` is its entry of the ethtool dump (null
// when it has none); `sysfs` the files read for it (null when none were).
InterfaceAttributes BuildInterfaceAttributes(const LinkMessage& link, const LinkModes* modes,
                                             const SysfsDeviceFiles* sysfs);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_CLASS_ATTRIBUTES_H_
