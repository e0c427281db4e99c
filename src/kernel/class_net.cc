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
#include "util/sanitizers.h"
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
  std::vector<int> openFds;  // RangeCloser's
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

// How an attribute read ended: with a text, absent, or with a failure.
enum class ReadOutcome { kText, kAbsent, kFailed };

// The ignorable failure behind a kAbsent outcome, and where it happened.
struct Absence {
  int errnum = 0;
  bool atOpen = false;
};

// The descriptors of one device's attribute files under CloseMode::
// kRangePerDevice: left open as they are read, closed together at the end.
// One close_range covers them when they fill their range, that is when every
// number in it is ours; otherwise (a table shared with threads that opened
// files meanwhile) each is closed on its own, as always under ThreadSanitizer,
// which does not see close_range and would take the numbers' next owners for
// races.
class RangeCloser {
 public:
  explicit RangeCloser(std::vector<int>& fds) : fds_(fds) { fds_.clear(); }
  ~RangeCloser() {
    if (fds_.empty()) return;
    const auto [low, high] = std::minmax_element(fds_.begin(), fds_.end());
    if (!util::kThreadSanitizer && static_cast<size_t>(*high - *low) + 1 == fds_.size()) {
      if (::close_range(static_cast<unsigned>(*low), static_cast<unsigned>(*high), 0) == 0) return;
    }
    for (int fd : fds_) ::close(fd);
  }
  RangeCloser(const RangeCloser&) = delete;
  RangeCloser& operator=(const RangeCloser&) = delete;

  void Take(util::UniqueFd fd) { fds_.push_back(fd.Release()); }

 private:
  std::vector<int>& fds_;
};

// One open, one read into scratch.value and one close of `name` in directory
// `dirFd` (the close left to *deferred when given); *text points into
// scratch.value. On kFailed, *failure is the open or read failure with `path`
// in its text. Open and read failures that are ignorable give kAbsent when
// `ignoreErrors`, described in *absence if given.
ReadOutcome ReadAttribute(int dirFd, const char* name, Scratch& scratch, bool ignoreErrors,
                          std::string_view* text, std::optional<util::Error>* failure,
                          const std::string& path, Absence* absence = nullptr,
                          RangeCloser* deferred = nullptr) {
  // O_NONBLOCK: an entry swapped for a FIFO after the listing must not hang the
  // scrape; it changes nothing for regular files.
  util::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (ignoreErrors && IsIgnorableAttributeError(err, false)) {
      if (absence != nullptr) *absence = {err, true};
      return ReadOutcome::kAbsent;
    }
    *failure = util::SystemError(err, "open " + path);
    return ReadOutcome::kFailed;
  }
  const ssize_t n = ::read(fd.Get(), scratch.value.data(), scratch.value.size());
  const int err = errno;
  if (deferred != nullptr) {
    deferred->Take(std::move(fd));
  } else {
    fd.Reset();
  }
  if (n < 0) {
    if (ignoreErrors && IsIgnorableAttributeError(err, true)) {
      if (absence != nullptr) *absence = {err, false};
      return ReadOutcome::kAbsent;
    }
    *failure = util::SystemError(err, "read " + path);
    return ReadOutcome::kFailed;
  }
  *text = AttributeText(std::string_view(scratch.value.data(), static_cast<size_t>(n)));
  return ReadOutcome::kText;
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

util::Result<InterfaceAttributes> ReadClassNetDevice(const std::string& root, std::string_view name,
                                                     CloseMode close) {
  Scratch& scratch = ThreadScratch();
  const std::string dir = JoinPath(JoinPath(root, "class/net"), name);
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::SystemError(errno, "open " + dir);
  Listing& listing = scratch.listing;
  if (auto listed = ListDir(fd.Get(), dir, scratch, &listing); !listed) return listed.error();
  listing.SortByName();
  RangeCloser rangeCloser(scratch.openFds);
  RangeCloser* deferred = close == CloseMode::kRangePerDevice ? &rangeCloser : nullptr;

  // A device being unregistered loses its attribute files one by one, and
  // those still there fail or answer as for a device that is down. Such a
  // device is left out whole rather than reported with what it had left.
  const auto vanished = [&] { return util::SystemError(ENODEV, "read " + dir); };
  InterfaceAttributes attrs;
  size_t next = 0;  // the first attribute of kAttributes not yet passed in the merge
  bool anyFile = false;
  std::string& path = scratch.path;
  for (const Entry& e : listing.entries) {
    if (e.type != DT_REG) continue;
    anyFile = true;
    const std::string_view file = listing.Name(e);
    while (next < kAttributes.size() && kAttributes[next].file < file) ++next;
    const Attribute* a =
        next < kAttributes.size() && kAttributes[next].file == file ? &kAttributes[next] : nullptr;
    // The listing's names are NUL-free; a terminated copy lives in `path`.
    path.assign(dir);
    path += '/';
    const size_t fileAt = path.size();
    path.append(file);
    std::string_view text;
    std::optional<util::Error> failure;
    Absence absence;
    switch (ReadAttribute(fd.Get(), path.c_str() + fileAt, scratch, true, &text, &failure, path,
                          &absence, deferred)) {
      case ReadOutcome::kAbsent:
        // A listed file that is gone went with its device.
        if (absence.errnum == ENOENT && absence.atOpen) return vanished();
        if (a != nullptr && a->answered == Answered::kWhileRegistered && absence.errnum == EINVAL) {
          return vanished();
        }
        continue;
      case ReadOutcome::kFailed:
        return util::Wrap(*failure, "failed to read file {}: {}", util::Quote(path), *failure);
      case ReadOutcome::kText:
        break;
    }
    if (a == nullptr) continue;
    if (a->intMember != nullptr) {
      attrs.*a->intMember = ParseAttributeInt(text);
    } else {
      attrs.*a->textMember = std::string(text);
    }
  }
  // Every registered device has attribute files; a listing without any was
  // taken after they had all been removed.
  if (!anyFile) return vanished();
  attrs.name = std::string(name);
  return attrs;
}

util::Result<std::string> ReadSysfsAttribute(const std::string& path) {
  Scratch& scratch = ThreadScratch();
  std::string_view text;
  std::optional<util::Error> failure;
  if (ReadAttribute(AT_FDCWD, path.c_str(), scratch, false, &text, &failure, path) !=
      ReadOutcome::kText) {
    return *failure;
  }
  return std::string(text);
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
