// SysfsOnlyFiles: the class/net files of each device that no dump carries
// (addr_assign_type, name_assign_type and dev_id, with the ifindex read beside
// them), kept from scrape to scrape and read again only for a device the
// kernel has announced a change of since (kernel::LinkNotifications).
//
// At each scrape, after the link dump, Read first takes the announcements
// made since the last scrape: each device announced is forgotten, and every
// device when some announcements were lost (the socket overflowed, or could
// not be opened). A device not known then, or known under another name, is
// read through <root>/class/net (kernel::ClassNetDir) and what was read is
// kept; a read that fails keeps nothing. Devices that a scrape does not ask
// for are forgotten, so the cache never holds more than the last scrape's.
//
// Why a kept value is still the kernel's: the three change only where the
// kernel announces the device afterwards. addr_assign_type becomes "set" when
// an address is set, even the one the device already has, and that is
// announced (NETDEV_CHANGEADDR); name_assign_type becomes "renamed" on a
// rename, announced (NETDEV_CHANGENAME); dev_id is set by the driver before
// the device is registered. A device deleted and another registered under its
// index are both announced. The announcements are taken after the dump and
// before any file is read, under one lock with the reads and the keeping, so
// a change made while a scrape reads is announced to the next one, which
// reads again.
//
// Thread-safety: Read may run for several scrapes at once; one lock guards
// the cache and the announcements and is held while files are read.
#ifndef CORVANE_COLLECTORS_SYSFS_ONLY_FILES_H_
#define CORVANE_COLLECTORS_SYSFS_ONLY_FILES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/class_attributes.h"
#include "kernel/link_messages.h"
#include "kernel/link_notifications.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::collectors {

class SysfsOnlyFiles {
 public:
  // The announcements made since the last call.
  using ChangeFeed = std::function<kernel::LinkChanges()>;

  // The kernel's announcements, from a socket opened at the first call. That
  // call, and every call while the socket cannot be opened, says that
  // announcements were lost: nothing is known from before.
  static ChangeFeed KernelChanges();

  // `root` is the sys root (empty: there is none, and nothing is read).
  explicit SysfsOnlyFiles(std::string root, ChangeFeed changes = KernelChanges());

  struct Reading {
    // Per link asked for: its files; nothing when class/net could not be
    // opened; or the read's failure (ClassNetDir::Read's text and cause).
    std::vector<std::optional<util::Result<kernel::SysfsDeviceFiles>>> files;
    // Why class/net could not be opened, when a device had to be read.
    std::optional<util::Error> dirFailure;
    size_t read = 0;  // devices read from sysfs in this call
  };

  // The files of every link, in the order given.
  Reading Read(std::span<const kernel::LinkMessage* const> links);

  // The devices kept.
  size_t Size() const;

 private:
  struct Entry {
    std::string name;
    kernel::SysfsDeviceFiles files;
    uint64_t scrape = 0;  // the last scrape that asked for it
  };

  void TakeChanges() REQUIRES(mu_);

  // Fixed after construction.
  const std::string root_;

  mutable util::Mutex mu_;
  ChangeFeed changes_ GUARDED_BY(mu_);
  std::unordered_map<int32_t, Entry> entries_ GUARDED_BY(mu_);  // by interface index
  uint64_t scrapes_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SYSFS_ONLY_FILES_H_
