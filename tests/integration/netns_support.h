// What the tests of the namespaces' path share: network namespaces without a
// name (a process started with `unshare -n`), a cgroup tree of the test's own
// in which such processes are placed as the kubelet and container runtimes
// place theirs, and readings of the service's answer by namespace and of where
// the service's threads are. Everything a test starts is ended by its id:
// processes by their pid, cgroups by their path. Not thread-safe.
#ifndef CORVANE_TESTS_INTEGRATION_NETNS_SUPPORT_H_
#define CORVANE_TESTS_INTEGRATION_NETNS_SUPPORT_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "exposition.h"
#include "process.h"

namespace corvane::test {

// The inode of what `path` names (following links), or 0.
ino_t InodeOf(const std::string& path);

// A `sleep` alone in a new network namespace that has no name; killed and
// reaped by its pid on destruction, which ends the namespace.
class UnnamedNetns {
 public:
  UnnamedNetns();  // fails the test when the namespace does not come up
  UnnamedNetns(const UnnamedNetns&) = delete;
  UnnamedNetns& operator=(const UnnamedNetns&) = delete;

  pid_t Pid() const { return process_.Pid(); }
  ino_t Inode() const { return inode_; }

  // The argument list that runs argv inside the namespace (nsenter).
  std::vector<std::string> Exec(std::vector<std::string> argv) const;

  // Runs a shell command inside the namespace with the namespace's own /sys
  // mounted (as `ip netns exec` gives a named one) and returns its standard
  // output; fails the test on a non-zero status unless `status` is given.
  std::string Sh(const std::string& command, int* status = nullptr) const;

 private:
  Subprocess process_;
  ino_t inode_ = 0;
};

// A cgroup hierarchy of the test's own under the machine's cgroup2 mount:
// <mount>/corvane-test-<pid>. The destructor moves any process still in it to
// the mount's root cgroup and removes every directory of it, deepest first,
// whatever the test did.
class CgroupTree {
 public:
  CgroupTree();
  ~CgroupTree();
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // Why the tree cannot be made ("" when it was): no cgroup2 mount, or no right to write it.
  const std::string& Unavailable() const { return unavailable_; }

  // Creates `relative` below the tree (with its parents) and moves `pid` there.
  void Place(pid_t pid, const std::string& relative);

 private:
  std::string mount_;  // the cgroup2 mount point
  std::string root_;   // mount_ + "/corvane-test-<pid>"
  std::string unavailable_;
};

// The four labels the namespaces' path adds to every sample.
inline constexpr const char* kNetnsLabelNames[] = {"netns", "netns_inode", "pod_uid",
                                                   "container_id"};

// One namespace's part of an answer of the namespaces' path: its samples
// with the four labels taken off, and their values (the same on every sample;
// a sample whose four differ from its namespace's first is in `mixed`).
struct ServedNamespace {
  Labels identity;
  Exposition samples;  // help and type copied for the families it has
  std::vector<std::string> mixed;
};

// The answer by netns_inode; samples without that label (the counts of the
// path) are left out.
std::map<std::string, ServedNamespace> ByNamespace(const Exposition& e);

// Every series (name and labels) given more than once in an answer.
std::vector<std::string> DuplicateSeries(const Exposition& e);

// The threads of `pid` whose network namespace is not the one of inode
// `home`, as "<tid>: <inode>".
std::vector<std::string> ThreadsAway(pid_t pid, ino_t home);

// A netns section of the configuration file whose include names the test's
// own named namespaces only (NetNs names them after the test's pid), then
// `lines` (each "  key: value\n"): the machine's other named namespaces,
// which may be many and large, are left out of the answer.
std::string OurNetnsSection(const std::string& lines = "");

// The cgroup2 forms the kubelet and the container runtimes give the
// processes that hold a pod's or a container's network namespace.
struct OwnerForm {
  std::string what;
  std::string cgroup;  // below the test's tree
  std::string podUid;
  std::string containerId;
};
// The UIDs and ids are made of the test's pid, so that tests running side by
// side do not share one.
std::vector<OwnerForm> OwnerForms();

// Whether this process's own cgroups name no pod or container, so that a
// namespace whose member processes are in them has no owner either.
bool OwnCgroupsNameNoOwner();

}  // namespace corvane::test

#endif  // CORVANE_TESTS_INTEGRATION_NETNS_SUPPORT_H_
