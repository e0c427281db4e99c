/*
 * Finds network namespaces by name and by process, and opens sockets and /proc files inside chosen
 * ones. DiscoverNetns merges two passes into one map keyed by device and inode: the names go
 * first, then processes add the namespaces without a name or fill in a PID. NetnsOpener keeps one
 * worker thread: Open puts a request into fields guarded by mu_ and wakes Run, which enters each
 * namespace, collects handles through OpenHere, returns home and posts the answer that Open waits
 * for.
 */
#include "kernel/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <utility>

#include "util/error.h"

namespace corvane::kernel {
namespace {

using Key = std::pair<dev_t, ino_t>;

// The names of a directory's entries other than "." and "..", sorted by byte.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // Copied into a string, because the next readdir may overwrite the entry that n points into.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts a name only if all of it is a positive number in pid_t's range: "412" gives 412, while
// "412a", "self", "0" and an overflowing number give nothing.
std::optional<pid_t> Pid(std::string_view name) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The processes under `procRoot`, in ascending order. Read without a string
// per entry: a host has thousands, and discovery lists them at every scrape.
std::vector<pid_t> Pids(const std::string& procRoot) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return pids;
  while (const dirent* e = ::readdir(d)) {
    if (const auto pid = Pid(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(d);
  // readdir promises no order; DiscoverNetns relies on this sort to meet a namespace's lowest PID
  // first.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A network namespace's descriptor from `path`, and its key; nothing when the
// path names none (gone, not a namespace, or no right to open it: `denied`).
std::optional<std::pair<Key, util::UniqueFd>> OpenNamespace(const std::string& path, bool* denied) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == EACCES || errno == EPERM) *denied = true;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::nullopt;
  // The ioctl fails on a file that is not a namespace, so a plain file, or a namespace of another
  // type, is passed over without setting denied.
  if (::ioctl(fd.Get(), NS_GET_NSTYPE) != CLONE_NEWNET) return std::nullopt;
  return std::make_pair(Key{st.st_dev, st.st_ino}, std::move(fd));
}

// Follows the link to the namespace and identifies it without holding a descriptor. On failure
// errno is still stat's, which DiscoverNetns reads to tell a refusal from a process that is gone.
std::optional<Key> KeyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Key{st.st_dev, st.st_ino};
}

}  // namespace

NetnsDiscovery DiscoverNetns(const std::string& procRoot, const std::string& runNetns) {
  // If this stat fails, own stays empty and equals no key, so no namespace is left out.
  const std::optional<Key> own = KeyOf(procRoot + "/thread-self/ns/net");
  std::map<Key, NetnsEntry> found;
  NetnsDiscovery out;
  for (const std::string& name : Entries(runNetns)) {
    bool denied = false;
    auto ns = OpenNamespace(runNetns + "/" + name, &denied);
    if (denied) ++out.unreadable;
    // Names come sorted, so the first one keeps the namespace: with "blue" and "red" on the same
    // inode, "red" is dropped here and its descriptor closed.
    if (!ns || ns->first == own || found.count(ns->first) != 0) continue;
    NetnsEntry& e = found[ns->first];
    e.device = ns->first.first;
    e.inode = ns->first.second;
    e.name = name;
    e.fd = std::move(ns->second);
  }
  // One buffer for every process's path.
  std::string path = procRoot + "/";
  const size_t base = path.size();
  for (pid_t pid : Pids(procRoot)) {
    // Cuts the previous process's part off: "/proc/40/ns/net" goes back to "/proc/" before the
    // next PID is appended.
    path.resize(base);
    fmt::format_to(std::back_inserter(path), "{}/ns/net", pid);
    const std::optional<Key> key = KeyOf(path);
    if (!key && (errno == EACCES || errno == EPERM)) ++out.hiddenProcesses;
    if (!key || key == own) continue;
    // Most processes share a namespace already found, so the stat alone settles them and a
    // descriptor is opened only for a key not yet in the map.
    if (auto it = found.find(*key); it != found.end()) {
      // PIDs ascend, so the first to arrive is the lowest: if 40 and 912 share a namespace, 40 is
      // set and 912 changes nothing.
      if (it->second.pid == 0) it->second.pid = pid;
      continue;
    }
    bool denied = false;
    auto ns = OpenNamespace(path, &denied);
    if (denied) ++out.hiddenProcesses;
    // The process may have moved, or its PID been taken, since the stat.
    if (!ns || ns->first != *key) continue;
    NetnsEntry& e = found[*key];
    e.device = key->first;
    e.inode = key->second;
    e.pid = pid;
    e.fd = std::move(ns->second);
  }
  for (auto& [key, entry] : found) out.namespaces.push_back(std::move(entry));
  // The map is ordered by device before inode, so the entries still need sorting by inode alone.
  std::sort(out.namespaces.begin(), out.namespaces.end(),
            [](const NetnsEntry& a, const NetnsEntry& b) { return a.inode < b.inode; });
  return out;
}

namespace {

util::UniqueFd Socket(int domain, int type, int protocol, const char* what,
                      std::vector<std::string>& failures) {
  util::UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd) failures.push_back(fmt::format("{}: {}", what, util::SystemErrorText(errno)));
  return fd;
}

// Everything a scrape reads inside the namespace the calling thread is in.
NetnsHandles OpenHere(NetnsSockets sockets) {
  // Nothing here fails the whole namespace: a failed socket adds a text to failures, a failed file
  // keeps its errno in its own entry, and the rest is still opened.
  NetnsHandles h;
  h.route = Socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, "socket NETLINK_ROUTE", h.failures);
  if (sockets.generic) {
    h.generic = Socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, "socket NETLINK_GENERIC", h.failures);
  }
  if (sockets.sockDiag) {
    h.sockDiag =
        Socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, "socket NETLINK_SOCK_DIAG", h.failures);
  }
  if (sockets.inet) h.inet = Socket(AF_INET, SOCK_DGRAM, 0, "socket AF_INET", h.failures);
  h.files.reserve(kNetnsFiles.size());
  for (std::string_view relative : kNetnsFiles) {
    NetnsFile& f = h.files.emplace_back();
    f.relative = relative;
    // /proc/self would follow the thread-group leader, which stays home.
    f.path = relative.starts_with("net/") ? fmt::format("/proc/thread-self/{}", relative)
                                          : fmt::format("/proc/{}", relative);
    f.fd.Reset(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.fd) f.error = errno;
  }
  return h;
}

}  // namespace

util::Result<std::unique_ptr<NetnsOpener>> NetnsOpener::New() {
  // A new thread starts in its creator's network namespace, so the caller's namespace opened here
  // is also the one the worker must return to.
  util::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own) return util::SystemError(errno, "open /proc/thread-self/ns/net");
  return std::unique_ptr<NetnsOpener>(new NetnsOpener(std::move(own)));
}

NetnsOpener::NetnsOpener(util::UniqueFd own) : own_(std::move(own)) {
  // Started in the body, when every member Run uses, own_ and the guarded fields among them, is
  // already initialized.
  thread_ = std::thread([this] { Run(); });
}

NetnsOpener::~NetnsOpener() {
  {
    util::MutexLock lock(&mu_);
    // Run looks at this only between requests, so a batch already started is finished before the
    // join returns.
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

std::vector<util::Result<NetnsHandles>> NetnsOpener::Open(std::span<const int> namespaces,
                                                          NetnsSockets sockets) {
  util::MutexLock lock(&mu_);
  // One call at a time: the thread serves a span of the caller's.
  done_.Wait(&mu_, [this] {
    mu_.AssertHeld();
    return !busy_;
  });
  // Checked after the wait, since the call served just before this one may be the one that lost
  // the thread.
  if (broken_) {
    std::vector<util::Result<NetnsHandles>> gone;
    for (size_t i = 0; i < namespaces.size(); ++i) {
      gone.emplace_back(util::Error("the namespace opener is gone"));
    }
    return gone;
  }
  // busy_ set with answer_ empty is the state Run takes as work. The span is not copied, so the
  // caller's array must stay alive until the answer is in.
  busy_ = true;
  asked_ = namespaces;
  sockets_ = sockets;
  answer_.reset();
  wake_.SignalAll();
  done_.Wait(&mu_, [this] {
    mu_.AssertHeld();
    return answer_.has_value();
  });
  std::vector<util::Result<NetnsHandles>> answer = std::move(*answer_);
  answer_.reset();
  busy_ = false;
  // done_ has two kinds of waiters, callers queued for their turn and the one awaiting its answer,
  // so all are woken and each checks its own condition.
  done_.SignalAll();
  return answer;
}

void NetnsOpener::Run() {
  for (;;) {
    std::span<const int> asked;
    NetnsSockets sockets;
    {
      util::MutexLock lock(&mu_);
      wake_.Wait(&mu_, [this] {
        mu_.AssertHeld();
        return stopping_ || (busy_ && !answer_);
      });
      if (stopping_) return;
      asked = asked_;
      sockets = sockets_;
    }
    std::vector<util::Result<NetnsHandles>> answer;
    answer.reserve(asked.size());
    bool lost = false;
    for (int ns : asked) {
      if (lost) {
        // Keeps one result per descriptor, in order: if the return home fails after the first of
        // three, the answer is its handles and then two errors.
        answer.emplace_back(util::Error("the namespace opener is gone"));
        continue;
      }
      // A failed setns leaves the thread where it was, at home, so there is nothing to undo.
      if (::setns(ns, CLONE_NEWNET) != 0) {
        answer.emplace_back(util::SystemError(errno, "setns"));
        continue;
      }
      answer.emplace_back(OpenHere(sockets));
      // Back home before anything else. A thread that cannot come back is
      // never used again: it ends, and every later call fails.
      lost = ::setns(own_.Get(), CLONE_NEWNET) != 0;
    }
    util::MutexLock lock(&mu_);
    // Set under the same lock as broken_, so the caller being served still gets its answer, and
    // only later calls see the opener as gone.
    answer_ = std::move(answer);
    broken_ = lost;
    done_.SignalAll();
    if (lost) return;
  }
}

}  // namespace corvane::kernel
