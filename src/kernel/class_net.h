// The reader of the network class attributes under <root>/class/net.
//
// listClassNetDevices names the devices (every entry of class/net that is not a
// regular file, sorted by bytes); readClassNetDevice lists one device's directory
// through its link and reads every regular file in it, in name order, with one
// open, one read of at most kMaxAttributeBytes and one close, all relative to the
// directory's descriptor. Only the attributes of InterfaceAttributes are kept.
// A missing, forbidden or unsupported attribute is simply absent; any other
// failure fails the device with "failed to read file %q: %w". A device found
// going away while it is read (a listed file gone, an attribute every
// registered device answers refused, no file at all) fails with ENODEV, so
// that it is never reported half read. Every failure keeps its system error as
// its cause. The reader logs nothing and keeps no
// state; calls may run concurrently on any threads.
#ifndef CORVANE_KERNEL_CLASS_NET_H_
#define CORVANE_KERNEL_CLASS_NET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::kernel {

// The most bytes read from one attribute file; the rest of a longer file is
// never seen.
inline constexpr size_t kMaxAttributeBytes = 128;

// One device's attributes from <root>/class/net/<name>/. Members are named after
// their files. An integer is absent, and a text empty, when the file does not
// exist or could not be read in one of the ignorable ways. The members keep
// the kernel's file names, so that each is found under the name an operator
// sees in sysfs.
// NOLINTBEGIN(readability-identifier-naming)
struct InterfaceAttributes {
  std::string name;
  std::optional<int64_t> addr_assign_type;
  std::optional<int64_t> addr_len;
  std::string address;
  std::string broadcast;
  std::optional<int64_t> carrier;
  std::optional<int64_t> carrier_changes;
  std::optional<int64_t> carrier_up_count;
  std::optional<int64_t> carrier_down_count;
  std::optional<int64_t> dev_id;
  std::optional<int64_t> dormant;
  std::string duplex;
  std::optional<int64_t> flags;
  std::string ifalias;
  std::optional<int64_t> ifindex;
  std::optional<int64_t> iflink;
  std::optional<int64_t> link_mode;
  std::optional<int64_t> mtu;
  std::optional<int64_t> name_assign_type;
  std::optional<int64_t> netdev_group;
  std::string operstate;
  std::string phys_port_id;
  std::string phys_port_name;
  std::string phys_switch_id;
  std::optional<int64_t> speed;
  std::optional<int64_t> tx_queue_len;
  std::optional<int64_t> type;

  bool operator==(const InterfaceAttributes&) const = default;
};
// NOLINTEND(readability-identifier-naming)

// Succeeds with `root` when it exists and is a directory: "could not read %q: %w"
// or "mount point %q is not a directory" otherwise.
util::Result<std::string> ExamineSysRoot(const std::string& root);

// The names of the entries of <root>/class/net that are not regular files, in
// ascending byte order, with the types the listing itself reports (symbolic
// links are not followed). Fails with "cannot access dir %q: %w".
util::Result<std::vector<std::string>> ListClassNetDevices(const std::string& root);

// The attributes of device `name`. A directory that cannot be opened or listed
// fails with that failure itself; an attribute file that fails in a way that is
// not ignorable fails with "failed to read file %q: %w"; a device going away
// fails with "read <directory>: no such device".
util::Result<InterfaceAttributes> ReadClassNetDevice(const std::string& root,
                                                     std::string_view name);

// The trimmed text of one attribute file, read with one read of at most
// kMaxAttributeBytes; the open or read failure as it is otherwise.
util::Result<std::string> ReadSysfsAttribute(const std::string& path);

// The text without leading and trailing white space (Unicode white space; bytes
// that are not valid UTF-8 are kept).
std::string_view TrimAttributeText(std::string_view s);

// The text kept from the bytes of one read: at most kMaxAttributeBytes of
// them, without a character cut at the end of a full buffer, trimmed.
std::string_view AttributeText(std::string_view bytes);

// The integer value of an attribute text: an optional sign, then digits in the
// base the prefix selects (0x, 0b, 0o or a bare leading 0, otherwise decimal).
// A text that is empty, malformed or out of the range of int64_t gives 0.
int64_t ParseAttributeInt(std::string_view s);

// Whether a failure of an attribute's open (atRead false) or read leaves the
// attribute absent instead of failing the device.
bool IsIgnorableAttributeError(int errnum, bool atRead);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_CLASS_NET_H_
