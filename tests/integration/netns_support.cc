/*
 * Gives the integration tests real kernel objects to look at and ways to read what the service
 * says of them. A test starts a process in a new network namespace, can move that process by pid
 * into a cgroup path such as those in the owner table, and can then split a scrape by the inode
 * label. Helpers return an empty value or 0 when something is not there, while the two classes
 * report failures as test expectations. The test's own pid goes into the cgroup root, the include
 * pattern and the made-up ids, which keeps parallel test processes apart.
 */
#include "netns_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "files.h"

namespace corvane::test {
namespace {

// The entries of a directory other than "." and "..", or none.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Writes `text` to a cgroup control file; the errno of the failure, or 0.
int WriteControl(const std::string& path, const std::string& text) {
  // Without O_CREAT, a missing control file gives an errno instead of a new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Taken before close(), which may overwrite errno.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The mount point of the first cgroup2 file system, or "".
std::string Cgroup2Mount() {
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    // The number of optional fields before the dash varies, so the type is looked up after it. In
    // "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the word at index 4 is
    // /sys/fs/cgroup and the type is cgroup2.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> before = [&] {
      std::istringstream in(line.substr(0, dash));
      std::vector<std::string> w;
      for (std::string s; in >> s;) w.push_back(s);
      return w;
    }();
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type == "cgroup2" && before.size() > 4) return before[4];
  }
  return "";
}

// Every directory below `dir`, children before their parents.
void DirectoriesBelow(const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : Entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Recursing before the push puts children first, because rmdir refuses a cgroup that still has
    // child cgroups.
    DirectoriesBelow(path, out);
    out->push_back(path);
  }
}

}  // namespace

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

UnnamedNetns::UnnamedNetns() : process_({"unshare", "-n", "sleep", "3600"}) {
  const ino_t own = InodeOf("/proc/self/ns/net");
  const std::string path = fmt::format("/proc/{}/ns/net", process_.Pid());
  // unshare executes sleep in its own process, so the pid stays the same while the namespace link
  // changes. Until then the link shows the test's own inode, which must not be taken for the new
  // one. The wait sleeps at most 500 times 4 ms, two seconds, and stops early if the process ends.
  for (int i = 0; i < 500 && inode_ == 0 && process_.Running(); ++i) {
    const ino_t ino = InodeOf(path);
    if (ino != 0 && ino != own) inode_ = ino;
    if (inode_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  EXPECT_NE(inode_, 0u) << "unshare -n did not come up: " << process_.Stderr();
}

std::vector<std::string> UnnamedNetns::Exec(std::vector<std::string> argv) const {
  // Only the network namespace is entered. The "--" keeps nsenter from reading options meant for
  // argv.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(Pid()), "-n", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string UnnamedNetns::Sh(const std::string& command, int* status) const {
  int st = 0;
  // A private mount namespace for the command, so that the sysfs mounted
  // there (which shows the mounter's network namespace) stays its own.
  const std::string out = Run(
      Exec({"unshare", "-m", "--", "sh", "-c", "mount -t sysfs sysfs /sys && " + command}), &st);
  if (status != nullptr) {
    *status = st;
  } else {
    EXPECT_EQ(st, 0) << "in the namespace of process " << Pid() << ": " << command;
  }
  return out;
}

CgroupTree::CgroupTree() : mount_(Cgroup2Mount()) {
  if (mount_.empty()) {
    unavailable_ = "no cgroup2 file system is mounted";
    return;
  }
  root_ = fmt::format("{}/corvane-test-{}", mount_, getpid());
  // An existing directory is reused. The name holds only the pid, so two trees alive in one
  // process would share it.
  if (::mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) {
    unavailable_ = fmt::format("cannot make {}: {}", root_, std::strerror(errno));
    // An empty root_ tells the destructor that there is nothing to remove.
    root_.clear();
  }
}

CgroupTree::~CgroupTree() {
  if (root_.empty()) return;
  std::vector<std::string> dirs;
  DirectoriesBelow(root_, &dirs);
  dirs.push_back(root_);
  for (const std::string& dir : dirs) {
    std::istringstream pids(ReadFile(dir + "/cgroup.procs"));
    // One pid per write, as cgroup.procs requires. The result is dropped because a process may
    // have ended since the read; one that remains shows up as a failing rmdir.
    for (std::string pid; pids >> pid;) WriteControl(mount_ + "/cgroup.procs", pid);
    // A process just reaped may still hold its cgroup for a moment.
    int err = 0;
    // Only EBUSY is retried, for about one second per directory.
    for (int tries = 0; tries < 100; ++tries) {
      err = ::rmdir(dir.c_str()) == 0 ? 0 : errno;
      if (err != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(err, 0) << "cannot remove " << dir << ": " << std::strerror(err);
  }
}

void CgroupTree::Place(pid_t pid, const std::string& relative) {
  // A failed ASSERT leaves only this method, and the caller runs on, so tests should ask
  // Unavailable() first.
  ASSERT_EQ(unavailable_, "");
  std::string path = root_;
  std::istringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    path += "/" + part;
    ASSERT_TRUE(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        << path << ": " << std::strerror(errno);
  }
  // Writing to cgroup.procs moves the whole process with all its threads, out of whichever cgroup
  // it was in.
  const int err = WriteControl(path + "/cgroup.procs", std::to_string(pid));
  EXPECT_EQ(err, 0) << "moving " << pid << " to " << path << ": " << std::strerror(err);
}

std::map<std::string, ServedNamespace> ByNamespace(const Exposition& e) {
  std::map<std::string, ServedNamespace> out;
  for (const Sample& s : e.samples) {
    const auto inode = s.labels.find("netns_inode");
    if (inode == s.labels.end()) continue;
    Labels identity, own = s.labels;
    for (const char* name : kNetnsLabelNames) {
      const auto it = own.find(name);
      // A sample labelled netns="a", netns_inode="7", device="lo" goes under key "7" with device
      // alone left in `own`. Its pod_uid and container_id become "<missing>", which keeps an
      // absent label distinct from an empty one.
      identity[name] = it == own.end() ? "<missing>" : it->second;
      if (it != own.end()) own.erase(it);
    }
    auto [it, first] = out.try_emplace(inode->second);
    ServedNamespace& ns = it->second;
    if (first) ns.identity = identity;
    if (ns.identity != identity) ns.mixed.push_back(s.name);
    if (e.help.count(s.name) != 0) ns.samples.help[s.name] = e.help.at(s.name);
    if (e.type.count(s.name) != 0) ns.samples.type[s.name] = e.type.at(s.name);
    ns.samples.samples.push_back({s.name, std::move(own), s.value});
  }
  return out;
}

std::vector<std::string> DuplicateSeries(const Exposition& e) {
  std::set<std::pair<std::string, Labels>> seen;
  std::vector<std::string> twice;
  for (const Sample& s : e.samples) {
    // The value is not part of the key, so a series repeated with another value still counts. One
    // given three times is listed twice.
    if (seen.insert({s.name, s.labels}).second) continue;
    std::string text = s.name + "{";
    for (const auto& [k, v] : s.labels) text += k + "=\"" + v + "\",";
    twice.push_back(text + "}");
  }
  return twice;
}

std::vector<std::string> ThreadsAway(pid_t pid, ino_t home) {
  std::vector<std::string> away;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  // A process that has ended lists no threads, so an empty result alone does not prove that it is
  // still running.
  for (const std::string& tid : Entries(tasks)) {
    const ino_t ino = InodeOf(tasks + "/" + tid + "/ns/net");
    // 0: the thread ended while it was looked at.
    if (ino != 0 && ino != home) away.push_back(fmt::format("{}: {}", tid, ino));
  }
  return away;
}

std::string OurNetnsSection(const std::string& lines) {
  // For pid 42 the pattern is "cvt-42-.*"; the hyphen after the pid keeps out names made by pid
  // 421.
  return fmt::format("netns:\n  include: \"cvt-{}-.*\"\n{}", getpid(), lines);
}

std::vector<OwnerForm> OwnerForms() {
  const unsigned pid = static_cast<unsigned>(getpid());
  std::vector<OwnerForm> out;
  const auto uid = [&](unsigned k) {
    // Pid 4242 and k = 1 give 00001092-0000-4001-8001-000a11ce0001, in the layout of a version 4
    // UUID. k must stay below 0x1000 to fit its three digits.
    return fmt::format("{:08x}-0000-4{:03x}-8{:03x}-{:012x}", pid, k, k, 0xa11ce0000ull + k);
  };
  const auto id = [&](unsigned k) {
    // Three numbers of 16 digits and a 16-digit tail make the 64 hex digits of a container id.
    return fmt::format("{:016x}{:016x}{:016x}", pid, k, 0xc0ffee00c0ffeeull) + "0123456789abcdef";
  };
  // systemd reads "-" in a slice name as a level of the hierarchy, so the path carries underscores
  // while the expected podUid keeps its hyphens.
  const auto underscores = [](std::string s) {
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
  };
  // Pod forms expect a podUid and an empty containerId, although their paths hold a container id
  // too; the Docker forms expect the reverse. Each form has its own k, so a mix-up between them
  // shows.
  out.push_back(
      {"kubelet, systemd driver, burstable pod",
       fmt::format("kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod{}.slice/"
                   "cri-containerd-{}.scope",
                   underscores(uid(1)), id(1)),
       uid(1), ""});
  out.push_back(
      {"kubelet, systemd driver, guaranteed pod",
       fmt::format("kubepods.slice/kubepods-pod{}.slice/crio-{}.scope", underscores(uid(2)), id(2)),
       uid(2), ""});
  out.push_back({"kubelet, cgroupfs driver, besteffort pod",
                 fmt::format("kubepods/besteffort/pod{}/{}", uid(3), id(3)), uid(3), ""});
  out.push_back({"kubelet, cgroupfs driver, guaranteed pod",
                 fmt::format("kubepods/pod{}/{}", uid(4), id(4)), uid(4), ""});
  out.push_back(
      {"Docker, systemd driver", fmt::format("system.slice/docker-{}.scope", id(5)), "", id(5)});
  out.push_back({"Docker, cgroupfs driver", fmt::format("docker/{}", id(6)), "", id(6)});
  return out;
}

bool OwnCgroupsNameNoOwner() {
  const std::string own = ReadFile("/proc/self/cgroup");
  // The unanchored search finds an id both as a bare path part and inside a name such as
  // docker-<id>.scope.
  return own.find("kubepods") == std::string::npos &&
         !std::regex_search(own, std::regex("[0-9a-f]{64}"));
}

}  // namespace corvane::test
