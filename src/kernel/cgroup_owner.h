// Who owns a network namespace, from the cgroup of a process in it: the
// Kubernetes pod (its metadata.uid) or, outside Kubernetes, the container.
//
// ParseCgroupOwner takes the text of /proc/<pid>/cgroup: one line in cgroup
// v2 ("0::/path"), several in v1 ("N:controllers:/path"; every path is
// looked at, the unified one first). A path seen through a cgroup namespace
// starts with "/.." and is read the same way, component by component.
//
// The kubelet's forms, by cgroup driver:
//   systemd   .../kubepods-<qos>-pod<uid>.slice/...   (guaranteed pods: kubepods-pod<uid>.slice)
//             where the UID's '-' are written '_'
//   cgroupfs  .../kubepods/<qos>/pod<uid>/...          (guaranteed pods: /kubepods/pod<uid>/)
// The container runtimes' forms, outside Kubernetes:
//   docker-<id>.scope, /docker/<id>, cri-containerd-<id>.scope, crio-<id>.scope
//   (crio-conmon-<id>.scope is CRI-O's monitor, not a container), and
//   containerd's bare <id> under the cgroupfs driver (/<namespace>/<id>)
// where <id> is 64 hexadecimal digits.
//
// Thread-safety: pure functions.
#ifndef CORVANE_KERNEL_CGROUP_OWNER_H_
#define CORVANE_KERNEL_CGROUP_OWNER_H_

#include <string>
#include <string_view>

namespace corvane::kernel {

struct CgroupOwner {
  std::string podUid;       // "1a2b3c4d-...": empty unless a Kubernetes pod's
  std::string containerId;  // 64 hex digits: empty for a pod's, and unless a container's

  bool operator==(const CgroupOwner&) const = default;
};

CgroupOwner ParseCgroupOwner(std::string_view cgroupFile);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_CGROUP_OWNER_H_
