// The owner of a namespace from a member process's cgroup, in the forms the
// kubelet and the container runtimes write.
#include "kernel/cgroup_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::kernel {
namespace {

// The owner is expected in this dashed form whichever form the cgroup path used.
constexpr char kUid[] = "4c0e4c1e-5c5e-4bda-9d0e-2f1a1a1e1a1e";
// The same UID as systemd slices spell it: a dash in a slice name separates levels of the
// hierarchy, so the UID's dashes become underscores.
constexpr char kUidSystemd[] = "4c0e4c1e_5c5e_4bda_9d0e_2f1a1a1e1a1e";
// A full container id is 64 hexadecimal digits.
constexpr char kId[] = "1c3c5e7a9b0d2f4e6a8c0b1d3f5e7a9c1b3d5f7e9a0c2e4f6a8b0d1e3f5a7c9e";

// Replaces every occurrence. Each search starts again from the front, so `to` must not contain
// `from`, or the loop would not end.
std::string S(std::string s, const char* from, const char* to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;)
    s.replace(at, std::string(from).size(), to);
  return s;
}

TEST(ParseCgroupOwner, EveryFormOfTheKubeletAndTheRuntimes) {
  // SUID in a path stands for the underscore form of the pod UID.
  struct Case {
    std::string name;
    std::string cgroup;  // UID and ID stand for the pod UID and container id
    CgroupOwner want;
  };
  // The pod UID wins over the container id: a path that has both gives the UID alone. If the pod
  // segment isn't a UID, as in pod1234, the container id is reported instead. An id of 12 digits
  // is not accepted, and with neither both fields stay empty.
  const std::vector<Case> cases = {
      {"systemd driver, burstable, containerd, cgroup v2",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podSUID.slice/"
       "cri-containerd-ID.scope\n",
       {kUid, ""}},
      {"systemd driver, besteffort, CRI-O",
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-podSUID.slice/"
       "crio-ID.scope\n",
       {kUid, ""}},
      {"systemd driver, guaranteed (no QoS segment)",
       "0::/kubepods.slice/kubepods-podSUID.slice/cri-containerd-ID.scope\n",
       {kUid, ""}},
      {"systemd driver, the pod's own slice (the pause container's namespace)",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podSUID.slice\n",
       {kUid, ""}},
      {"cgroupfs driver, besteffort, cgroup v1",
       "12:pids:/kubepods/besteffort/podUID/ID\n11:memory:/kubepods/besteffort/podUID/ID\n"
       "1:name=systemd:/kubepods/besteffort/podUID/ID\n",
       {kUid, ""}},
      {"cgroupfs driver, guaranteed", "0::/kubepods/podUID/ID\n", {kUid, ""}},
      {"through a cgroup namespace",
       "0::/../../kubepods-burstable-podSUID.slice/cri-containerd-ID.scope\n",
       {kUid, ""}},
      {"Docker, systemd driver", "0::/system.slice/docker-ID.scope\n", {"", kId}},
      {"Docker, cgroupfs driver, cgroup v1",
       "12:memory:/docker/ID\n11:cpu,cpuacct:/docker/ID\n1:name=systemd:/docker/ID\n",
       {"", kId}},
      {"containerd outside Kubernetes, systemd driver",
       "0::/system.slice/cri-containerd-ID.scope\n",
       {"", kId}},
      {"containerd's bare id under the cgroupfs driver", "0::/default/ID\n", {"", kId}},
      {"CRI-O outside Kubernetes", "0::/machine.slice/crio-ID.scope\n", {"", kId}},
      {"CRI-O's conmon is no container", "0::/machine.slice/crio-conmon-ID.scope\n", {"", ""}},
      {"a host process", "0::/system.slice/ssh.service\n", {"", ""}},
      {"the root cgroup", "0::/\n", {"", ""}},
      {"a short id is no id", "0::/system.slice/docker-1c3c5e7a9b0d.scope\n", {"", ""}},
      {"a pod UID of the wrong shape", "0::/kubepods/burstable/pod1234/ID\n", {"", kId}},
      {"nothing", "", {"", ""}},
  };
  for (const Case& c : cases) {
    // The order matters, since SUID contains UID and UID contains ID. Replacing ID first would
    // turn podSUID into podSU followed by the container id.
    const std::string text = S(S(S(c.cgroup, "SUID", kUidSystemd), "UID", kUid), "ID", kId);
    EXPECT_EQ(ParseCgroupOwner(text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::kernel
