/*
 * Builds a device's class attributes from its link message and fills the gaps from a few sysfs
 * files. ClassNetDir::Read collects those files into a SysfsDeviceFiles, and
 * BuildInterfaceAttributes merges them with the message and the optional link modes. The ifindex
 * ties the two halves together: Read stops early when it differs from the one asked for, and the
 * builder checks it again before using any sysfs value. Text from the message goes through the
 * same AttributeText as text read from a file, so both sources are trimmed alike.
 */
#include "kernel/class_attributes.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

#include "util/error.h"
#include "util/quote.h"

namespace corvane::kernel {

namespace {

// The kernel's names of IF_OPER_* (net/core/net-sysfs.c).
constexpr std::array<std::string_view, 7> kOperStates = {
    "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

// The bits of ifi_flags that dev_get_flags() computes rather than copies from dev->flags.
constexpr uint32_t kComputedFlags =
    IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT | IFF_PROMISC | IFF_ALLMULTI;

// What sysfs prints with %d for an unsigned 32-bit field.
int64_t Signed32(uint32_t v) { return static_cast<int32_t>(v); }

// An absent field stays absent instead of turning into 0; a present 4294967295 becomes -1.
std::optional<int64_t> Signed32(const std::optional<uint32_t>& v) {
  if (!v) return std::nullopt;
  return Signed32(*v);
}

// Lower-case hexadecimal bytes, joined by `separator` when it is not NUL.
std::string Hex(std::span<const uint8_t> bytes, char separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before each byte but the first: 0x0a 0xff gives "0a:ff" with ':' and
    // "0aff" with NUL.
    if (i > 0 && separator != '\0') out += separator;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// What the sysfs reader keeps of a file whose content is `value` and a line end.
std::string FileText(std::string_view value) {
  if (value.empty()) return {};
  std::array<char, kMaxAttributeBytes> file;
  const size_t n = std::min(value.size(), file.size());
  std::copy_n(value.begin(), n, file.begin());
  size_t size = n;
  // The line end is added only if there is room. A longer value fills the buffer, and
  // AttributeText then drops a character cut in two at its end.
  if (size < file.size()) file[size++] = '\n';
  return std::string(AttributeText(std::string_view(file.data(), size)));
}

std::string DuplexName(uint8_t duplex) {
  switch (duplex) {
    case DUPLEX_HALF:
      return "half";
    case DUPLEX_FULL:
      return "full";
    default:
      return "unknown";
  }
}

// dev->flags from ifi_flags and the two counts behind PROMISC and ALLMULTI.
int64_t DeviceFlags(const LinkMessage& link) {
  // The computed bits are cleared before the counts set two of them again. For example, 0x11043
  // loses IFF_LOWER_UP and IFF_RUNNING and becomes 0x1003; a promiscuity of 1 then makes it
  // 0x1103. A missing count is taken as 0.
  uint32_t flags = link.deviceFlags & ~kComputedFlags;
  if (link.promiscuity.value_or(0) > 0) flags |= IFF_PROMISC;
  if (link.allmulti.value_or(0) > 0) flags |= IFF_ALLMULTI;
  return flags;
}

// A device name that stays inside class/net as a path component.
bool PlainName(std::string_view name) {
  // The limit of 64 also keeps Read's path buffer large enough: 64 bytes of name, a slash, 16
  // bytes of file name and the NUL make 82 of 96. The set of forbidden characters is given with
  // its length because it contains a NUL, which would otherwise end it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         name.size() <= 64;
}

}  // namespace

util::Result<ClassNetDir> ClassNetDir::Open(const std::string& root) {
  std::string path = root;
  // An empty root gives "/class/net", and a root that ends in '/' gets no second one.
  if (path.empty() || path.back() != '/') path += '/';
  path += "class/net";
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const util::Error failure = util::SystemError(errno, "open " + path);
    return util::Wrap(failure, "cannot access dir {}: {}", util::Quote(path), failure);
  }
  return ClassNetDir(std::move(fd), std::move(path));
}

util::Result<SysfsDeviceFiles> ClassNetDir::Read(std::string_view device, int32_t index,
                                                 SysfsFileChoice choice) const {
  SysfsDeviceFiles files;
  // A refused name looks like a device that is not in this sysfs: no ifindex and no error.
  if (!PlainName(device)) return files;
  // "<device>/<file>", NUL-terminated; the longest file name is 16 bytes.
  std::array<char, 96> relative;
  // Shared by all the reads below: the view that readFile returns points into this buffer, so it
  // must be parsed or copied before the next file is read.
  std::array<char, kMaxAttributeBytes> value;
  // The kept text of one file, or nothing when it is absent.
  auto readFile = [&](std::string_view file) -> util::Result<std::optional<std::string_view>> {
    const int len = std::snprintf(relative.data(), relative.size(), "%.*s/%.*s",
                                  static_cast<int>(device.size()), device.data(),
                                  static_cast<int>(file.size()), file.data());
    const util::UniqueFd fd(
        ::openat(fd_.Get(), relative.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const ssize_t n = fd ? ::read(fd.Get(), value.data(), value.size()) : -1;
    if (n >= 0) return AttributeText(std::string_view(value.data(), static_cast<size_t>(n)));
    // Holds the error of the open or of the read, whichever failed; it is saved before the strings
    // built below can change errno.
    const int err = errno;
    // The second argument tells whether the open had succeeded, because EOPNOTSUPP is ignorable
    // only from a read.
    if (IsIgnorableAttributeError(err, static_cast<bool>(fd))) return std::nullopt;
    const std::string path = path_ + "/" + std::string(relative.data(), static_cast<size_t>(len));
    const util::Error failure = util::SystemError(err, (fd ? "read " : "open ") + path);
    return util::Wrap(failure, "failed to read file {}: {}", util::Quote(path), failure);
  };
  auto readInt = [&](std::string_view file, std::optional<int64_t>* out) -> util::Result<void> {
    auto text = readFile(file);
    if (!text) return text.error();
    // An absent file leaves the member unset, whereas a file whose text is not a number sets it to
    // 0.
    if (*text) *out = ParseAttributeInt(**text);
    return {};
  };

  if (auto read = readInt("ifindex", &files.ifindex); !read) return read.error();
  // An unset ifindex also compares unequal, so a missing device ends here. A differing index is
  // returned with the result, which lets BuildInterfaceAttributes reject it.
  if (files.ifindex != index) return files;
  if (choice.sysfsOnly) {
    for (auto [file, member] : {std::pair{"addr_assign_type", &files.addr_assign_type},
                                std::pair{"dev_id", &files.dev_id},
                                std::pair{"name_assign_type", &files.name_assign_type}}) {
      if (auto read = readInt(file, member); !read) return read.error();
    }
  }
  if (choice.flags) {
    if (auto read = readInt("flags", &files.flags); !read) return read.error();
  }
  if (choice.speedAndDuplex) {
    if (auto read = readInt("speed", &files.speed); !read) return read.error();
    auto duplex = readFile("duplex");
    if (!duplex) return duplex.error();
    if (*duplex) files.duplex = std::string(**duplex);
  }
  return files;
}

bool LinkIsUp(const LinkMessage& link) { return (link.deviceFlags & IFF_UP) != 0; }

bool NeedsSysfsFlags(const LinkMessage& link) { return !link.allmulti.has_value(); }

InterfaceAttributes BuildInterfaceAttributes(const LinkMessage& link, const LinkModes* modes,
                                             const SysfsDeviceFiles* sysfs) {
  // Files read from another device of the same name are not this one's.
  if (sysfs != nullptr && sysfs->ifindex != link.index) sysfs = nullptr;
  const bool up = LinkIsUp(link);
  InterfaceAttributes a;
  a.name = link.name;
  a.addr_len = link.address.size;
  a.address = Hex(link.address.View(), ':');
  a.broadcast = Hex(link.broadcast.View(), ':');
  a.carrier_changes = Signed32(link.carrierChanges);
  a.carrier_up_count = Signed32(link.carrierUpCount);
  a.carrier_down_count = Signed32(link.carrierDownCount);
  a.ifalias = FileText(link.ifAlias);
  a.ifindex = link.index;
  // A link value, even 0, is taken as it is; only a missing one falls back to the device's own
  // index.
  a.iflink = link.link ? Signed32(*link.link) : int64_t{link.index};
  if (link.linkMode) a.link_mode = *link.linkMode;
  a.mtu = Signed32(link.mtu);
  a.netdev_group = Signed32(link.group);
  a.phys_port_id = Hex(link.physPortId.View(), '\0');
  a.phys_port_name = FileText(link.physPortName);
  a.phys_switch_id = Hex(link.physSwitchId.View(), '\0');
  a.tx_queue_len = Signed32(link.txQueueLen);
  a.type = link.deviceType;
  if (!up) {
    // This overrides whatever operational state the message carries.
    a.operstate = "down";
  } else if (link.operState && *link.operState < kOperStates.size()) {
    // The state is the index into the table: 6 gives "up", while 7 or more is out of range and
    // leaves operstate untouched.
    a.operstate = std::string(kOperStates[*link.operState]);
  }
  // The message is preferred; when it lacks the allmulti count and there are no usable sysfs
  // files, flags is not set at all.
  if (!NeedsSysfsFlags(link)) {
    a.flags = DeviceFlags(link);
  } else if (sysfs != nullptr) {
    a.flags = sysfs->flags;
  }
  if (up) {
    if (link.carrier) a.carrier = *link.carrier != 0 ? 1 : 0;
    // Taken from the raw flags, since DeviceFlags removes this bit.
    a.dormant = (link.deviceFlags & IFF_DORMANT) != 0 ? 1 : 0;
    // The sources are not mixed: once there are link modes, a speed or duplex they lack is not
    // looked up in the sysfs files.
    if (modes != nullptr) {
      if (modes->speed) a.speed = Signed32(*modes->speed);
      if (modes->duplex) a.duplex = DuplexName(*modes->duplex);
    } else if (sysfs != nullptr) {
      a.speed = sysfs->speed;
      a.duplex = sysfs->duplex;
    }
  }
  if (sysfs != nullptr) {
    a.addr_assign_type = sysfs->addr_assign_type;
    a.name_assign_type = sysfs->name_assign_type;
    a.dev_id = sysfs->dev_id;
  }
  return a;
}

}  // namespace corvane::kernel
