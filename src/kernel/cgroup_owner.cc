/*
 * Finds the pod or container that owns a process by matching names in its cgroup paths.
 * ParseCgroupOwner cuts the text into lines and orders their paths, OwnerOfPath walks one path
 * from the root down, and PodOf and ContainerOf judge a single component with the help of its
 * parent's name. Lines, paths and components are views into the caller's text, while the ids
 * returned are copies.
 */
#include "kernel/cgroup_owner.h"

#include <algorithm>
#include <vector>

namespace corvane::kernel {
namespace {

// Takes lower-case digits only and is true for an empty string, so callers check the length
// themselves.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsContainerId(std::string_view s) { return s.size() == 64 && IsHex(s); }

// A pod UID as the kubelet writes it: 36 characters of hexadecimal digits
// and dashes (8-4-4-4-12), with '_' for '-' under the systemd driver.
std::string PodUid(std::string_view s) {
  std::string uid(s);
  std::replace(uid.begin(), uid.end(), '_', '-');
  if (uid.size() != 36) return {};
  for (size_t i = 0; i < uid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash at 8, 13, 18 or 23 and for a dash anywhere else.
    if (dash != (uid[i] == '-')) return {};
    if (!dash && !IsHex(uid.substr(i, 1))) return {};
  }
  return uid;
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    // Empty components are dropped, so "/docker//x" gives "docker" and "x".
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The pod UID of one path component, or "".
std::string PodOf(std::string_view component, std::string_view parent) {
  // systemd: kubepods-burstable-pod<uid>.slice, kubepods-pod<uid>.slice
  if (component.starts_with("kubepods-") && component.ends_with(".slice")) {
    // The last "pod" is wanted, because "kubepods" holds one too. In kubepods-burstable.slice,
    // which names no pod, the match is the one at 4, the piece cut out is "s-burstable", and
    // PodUid turns it down by its length.
    const size_t pod = component.rfind("pod");
    if (pod != std::string_view::npos) {
      const std::string_view uid = component.substr(pod + 3, component.size() - 6 - pod - 3);
      return PodUid(uid);
    }
  }
  // cgroupfs: /kubepods/pod<uid>/ and /kubepods/<qos>/pod<uid>/
  if (component.starts_with("pod") &&
      (parent == "kubepods" || parent == "burstable" || parent == "besteffort")) {
    return PodUid(component.substr(3));
  }
  return {};
}

// The container id of one path component, or "".
std::string ContainerOf(std::string_view component, std::string_view parent) {
  for (std::string_view prefix : {"docker-", "cri-containerd-", "crio-"}) {
    if (component.starts_with(prefix) && component.ends_with(".scope")) {
      const std::string_view id =
          component.substr(prefix.size(), component.size() - prefix.size() - 6);
      if (IsContainerId(id)) return std::string(id);  // crio-conmon-<id> is not an id
    }
  }
  // cgroupfs: /docker/<id>, and containerd's /<namespace>/<id>.
  if (IsContainerId(component) && !parent.empty()) return std::string(component);
  return {};
}

CgroupOwner OwnerOfPath(std::string_view path) {
  CgroupOwner owner;
  const std::vector<std::string_view> parts = Components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view parent = i > 0 ? parts[i - 1] : std::string_view();
    if (std::string uid = PodOf(parts[i], parent); !uid.empty()) {
      owner.podUid = std::move(uid);
      // In /docker/<id>/kubepods/pod<uid> the outer id is already set by now; clearing it keeps
      // the two fields from both being filled.
      owner.containerId.clear();
      return owner;  // a pod's containers are the pod's
    }
    // The outermost container id stays; ids nested below it are ignored.
    if (owner.containerId.empty()) owner.containerId = ContainerOf(parts[i], parent);
  }
  return owner;
}

}  // namespace

CgroupOwner ParseCgroupOwner(std::string_view cgroupFile) {
  std::vector<std::string_view> paths;
  for (size_t start = 0; start < cgroupFile.size();) {
    const size_t end = std::min(cgroupFile.find('\n', start), cgroupFile.size());
    const std::string_view line = cgroupFile.substr(start, end - start);
    start = end + 1;
    // "hierarchy:controllers:path"; the path may hold ':' itself.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    // The unified hierarchy ("0::") first.
    if (line.starts_with("0::")) {
      paths.insert(paths.begin(), path);
    } else {
      paths.push_back(path);
    }
  }
  CgroupOwner found;
  for (std::string_view path : paths) {
    CgroupOwner owner = OwnerOfPath(path);
    // A pod ends the search at once, while a container id is only kept as a fallback, since a
    // later path may still name a pod.
    if (!owner.podUid.empty()) return owner;
    if (found.containerId.empty()) found.containerId = std::move(owner.containerId);
  }
  return found;
}

}  // namespace corvane::kernel
