#include "kernel/class_net.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "kernel/fs_root.h"
#include "util/numbers.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace corvane::kernel {
namespace {

// One entry of a directory listing: its name (an offset into the listing's name
// store) and its type as the listing reports it.
struct Entry {
  uint32_t offset;
  uint32_t length;
  unsigned char type;
};

// A directory listing. Instances are reused per thread so that listing a device
// allocates nothing once the stores have grown to the size of a device directory.
struct Listing {
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return {names.data() + e.offset, e.length}; }

  void SortByName() {
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& a, const Entry& b) { return Name(a) < Name(b); });
  }
};

struct Scratch {
  alignas(8) std::array<char, 16384> dents;
  std::array<char, kMaxAttributeBytes> value;
  Listing listing;
  std::string path;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Reads the entries of the open directory `fd` (without "." and "..") into
// *listing. A file system that leaves the type unknown is asked with lstat.
util::Result<void> ListDir(int fd, const std::string& path, Scratch& scratch, Listing* listing) {
  listing->names.clear();
  listing->entries.clear();
  for (;;) {
    const ssize_t n = ::getdents64(fd, scratch.dents.data(), scratch.dents.size());
    if (n < 0) return util::SystemError(errno, "readdirent " + path);
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(scratch.dents.data() + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
      }
      listing->entries.push_back(
          {static_cast<uint32_t>(listing->names.size()), static_cast<uint32_t>(name.size()), type});
      listing->names.append(name);
    }
  }
}

// O_NONBLOCK: an entry swapped for a FIFO after the listing must not hang the
// scrape; it changes nothing for regular files.
int OpenAttribute(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Whether the kernel answers an attribute for every registered device. Those
// it does fail with EINVAL only while their device is being unregistered.
enum class Answered { kSometimes, kWhileRegistered };

struct Attribute {
  std::string_view file;
  std::optional<int64_t> InterfaceAttributes::*intMember;
  std::string InterfaceAttributes::*textMember;
  Answered answered;
};

constexpr Attribute Int(std::string_view file, std::optional<int64_t> InterfaceAttributes::*m,
                        Answered answered = Answered::kSometimes) {
  return {file, m, nullptr, answered};
}
constexpr Attribute Text(std::string_view file, std::string InterfaceAttributes::*m) {
  return {file, nullptr, m, Answered::kSometimes};
}
constexpr Answered kAlways = Answered::kWhileRegistered;

// The attributes kept, sorted by file name so that the sorted listing can be
// merged with it.
constexpr std::array kAttributes = {
    Int("addr_assign_type", &InterfaceAttributes::addr_assign_type, kAlways),
    Int("addr_len", &InterfaceAttributes::addr_len, kAlways),
    Text("address", &InterfaceAttributes::address),
    Text("broadcast", &InterfaceAttributes::broadcast),
    Int("carrier", &InterfaceAttributes::carrier),
    Int("carrier_changes", &InterfaceAttributes::carrier_changes),
    Int("carrier_down_count", &InterfaceAttributes::carrier_down_count),
    Int("carrier_up_count", &InterfaceAttributes::carrier_up_count),
    Int("dev_id", &InterfaceAttributes::dev_id, kAlways),
    Int("dormant", &InterfaceAttributes::dormant),
    Text("duplex", &InterfaceAttributes::duplex),
    Int("flags", &InterfaceAttributes::flags, kAlways),
    Text("ifalias", &InterfaceAttributes::ifalias),
    Int("ifindex", &InterfaceAttributes::ifindex, kAlways),
    Int("iflink", &InterfaceAttributes::iflink),
    Int("link_mode", &InterfaceAttributes::link_mode, kAlways),
    Int("mtu", &InterfaceAttributes::mtu, kAlways),
    Int("name_assign_type", &InterfaceAttributes::name_assign_type),
    Int("netdev_group", &InterfaceAttributes::netdev_group, kAlways),
    Text("operstate", &InterfaceAttributes::operstate),
    Text("phys_port_id", &InterfaceAttributes::phys_port_id),
    Text("phys_port_name", &InterfaceAttributes::phys_port_name),
    Text("phys_switch_id", &InterfaceAttributes::phys_switch_id),
    Int("speed", &InterfaceAttributes::speed),
    Int("tx_queue_len", &InterfaceAttributes::tx_queue_len, kAlways),
    Int("type", &InterfaceAttributes::type, kAlways),
};

constexpr bool SortedByFile() {
  for (size_t i = 1; i < kAttributes.size(); ++i) {
    if (!(kAttributes[i - 1].file < kAttributes[i].file)) return false;
  }
  return true;
}
static_assert(SortedByFile(), "kAttributes must be sorted by file name");

// Reads one listed device directory: every regular file in name order, keeping
// the attributes of kAttributes. A device being unregistered loses its
// attribute files one by one, and those still there fail or answer as for a
// device that is down; such a device is left out whole (ENODEV) rather than
// reported with what it had left.
class DeviceRead {
 public:
  DeviceRead(const std::string& dir, std::string_view name, int dirFd, Scratch& scratch)
      : dir_(dir), name_(name), dirFd_(dirFd), scratch_(scratch), listing_(scratch.listing) {}
  DeviceRead(const DeviceRead&) = delete;
  DeviceRead& operator=(const DeviceRead&) = delete;

  // Every regular file in name order: one open, one read and one close each.
  util::Result<InterfaceAttributes> Read() {
    for (const Entry& e : listing_.entries) {
      if (e.type != DT_REG) continue;
      anyFile_ = true;
      const std::string_view file = listing_.Name(e);
      const Attribute* a = AttributeOf(file);
      const util::UniqueFd fd(OpenAttribute(dirFd_, TerminatedName(file)));
      if (!fd) {
        if (auto end = Judge(a, errno, true, file)) return *std::move(end);
        continue;
      }
      const ssize_t n = ::read(fd.Get(), scratch_.value.data(), scratch_.value.size());
      if (n < 0) {
        if (auto end = Judge(a, errno, false, file)) return *std::move(end);
        continue;
      }
      Keep(a, std::string_view(scratch_.value.data(), static_cast<size_t>(n)));
    }
    // Every registered device has attribute files; a listing without any was
    // taken after they had all been removed.
    if (!anyFile_) return Vanished();
    attrs_.name = std::string(name_);
    return std::move(attrs_);
  }

 private:
  // The attribute kept from `file`, or null; files come in name order, so one
  // pass over kAttributes serves the whole listing.
  const Attribute* AttributeOf(std::string_view file) {
    while (next_ < kAttributes.size() && kAttributes[next_].file < file) ++next_;
    return next_ < kAttributes.size() && kAttributes[next_].file == file ? &kAttributes[next_]
                                                                         : nullptr;
  }

  // The listing's names are NUL-free; a terminated copy lives in scratch.path,
  // after the directory, so that the whole path is at hand for a failure.
  const char* TerminatedName(std::string_view file) {
    std::string& path = scratch_.path;
    path.assign(dir_);
    path += '/';
    const size_t at = path.size();
    path.append(file);
    return path.c_str() + at;
  }

  // What a failure of the open (atOpen) or the read of `file` means for the
  // device: nothing when the attribute is merely absent, else how it ends.
  std::optional<util::Error> Judge(const Attribute* a, int err, bool atOpen,
                                   std::string_view file) {
    if (IsIgnorableAttributeError(err, !atOpen)) {
      // A listed file that is gone went with its device.
      if (err == ENOENT && atOpen) return Vanished();
      if (a != nullptr && a->answered == Answered::kWhileRegistered && err == EINVAL) {
        return Vanished();
      }
      return std::nullopt;
    }
    TerminatedName(file);
    const std::string& path = scratch_.path;
    const util::Error failure = util::SystemError(err, (atOpen ? "open " : "read ") + path);
    return util::Wrap(failure, "failed to read file {}: {}", util::Quote(path), failure);
  }

  util::Error Vanished() const { return util::SystemError(ENODEV, "read " + dir_); }

  void Keep(const Attribute* a, std::string_view bytes) {
    if (a == nullptr) return;
    const std::string_view text = AttributeText(bytes);
    if (a->intMember != nullptr) {
      attrs_.*a->intMember = ParseAttributeInt(text);
    } else {
      attrs_.*a->textMember = std::string(text);
    }
  }

  const std::string& dir_;
  const std::string_view name_;
  const int dirFd_;
  Scratch& scratch_;
  const Listing& listing_;
  InterfaceAttributes attrs_;
  size_t next_ = 0;  // the first attribute of kAttributes not yet passed
  bool anyFile_ = false;
};

}  // namespace

util::Result<std::string> ExamineSysRoot(const std::string& root) { return ExamineRoot(root); }

util::Result<std::vector<std::string>> ListClassNetDevices(const std::string& root) {
  const std::string dir = JoinPath(root, "class/net");
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  util::Result<void> listed =
      fd ? util::Result<void>() : util::Result<void>(util::SystemError(errno, "open " + dir));
  Scratch& scratch = ThreadScratch();
  if (listed) listed = ListDir(fd.Get(), dir, scratch, &scratch.listing);
  if (!listed) {
    return util::Wrap(listed.error(), "cannot access dir {}: {}", util::Quote(dir), listed.error());
  }
  scratch.listing.SortByName();
  std::vector<std::string> names;
  names.reserve(scratch.listing.entries.size());
  for (const Entry& e : scratch.listing.entries) {
    if (e.type != DT_REG) names.emplace_back(scratch.listing.Name(e));
  }
  return names;
}

util::Result<InterfaceAttributes> ReadClassNetDevice(const std::string& root,
                                                     std::string_view name) {
  Scratch& scratch = ThreadScratch();
  const std::string dir = JoinPath(JoinPath(root, "class/net"), name);
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::SystemError(errno, "open " + dir);
  if (auto listed = ListDir(fd.Get(), dir, scratch, &scratch.listing); !listed) {
    return listed.error();
  }
  scratch.listing.SortByName();
  return DeviceRead(dir, name, fd.Get(), scratch).Read();
}

util::Result<std::string> ReadSysfsAttribute(const std::string& path) {
  Scratch& scratch = ThreadScratch();
  const util::UniqueFd fd(OpenAttribute(AT_FDCWD, path.c_str()));
  if (!fd) {
    const int err = errno;
    return util::SystemError(err, "open " + path);
  }
  const ssize_t n = ::read(fd.Get(), scratch.value.data(), scratch.value.size());
  if (n < 0) {
    const int err = errno;
    return util::SystemError(err, "read " + path);
  }
  return std::string(AttributeText(std::string_view(scratch.value.data(), static_cast<size_t>(n))));
}

std::string_view TrimAttributeText(std::string_view s) { return util::TrimUnicodeSpace(s); }

std::string_view AttributeText(std::string_view bytes) {
  // A full buffer may have cut a character in two; the cut is ours, so the
  // broken end goes rather than making the text invalid UTF-8.
  if (bytes.size() >= kMaxAttributeBytes) {
    bytes = util::TrimIncompleteRune(bytes.substr(0, kMaxAttributeBytes));
  }
  return TrimAttributeText(bytes);
}

int64_t ParseAttributeInt(std::string_view s) {
  const auto v = util::ParseInt64(s);
  return v ? *v : 0;
}

bool IsIgnorableAttributeError(int errnum, bool atRead) {
  switch (errnum) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EINVAL:
      return true;
    case EOPNOTSUPP:
      return atRead;
    default:
      return false;
  }
}

}  // namespace corvane::kernel
