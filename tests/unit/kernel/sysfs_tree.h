// SysfsTree: a small sys tree in a temporary directory, shaped like the real
// one: device directories under devices/, reached from class/net through
// symbolic links.
#ifndef CORVANE_TESTS_UNIT_KERNEL_SYSFS_TREE_H_
#define CORVANE_TESTS_UNIT_KERNEL_SYSFS_TREE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "files.h"
#include "temp_dir.h"

namespace corvane::test {

class SysfsTree {
 public:
  SysfsTree() { std::filesystem::create_directories(ClassNet()); }

  const std::string& Root() const { return dir_.Path(); }
  std::string ClassNet() const { return Root() + "/class/net"; }
  std::string DeviceDir(const std::string& name) const {
    return Root() + "/devices/virtual/net/" + name;
  }

  // A device directory with these files, linked as class/net/<name>.
  void AddDevice(const std::string& name, const std::map<std::string, std::string>& files) {
    std::filesystem::create_directories(DeviceDir(name));
    for (const auto& [file, content] : files) WriteFile(DeviceDir(name) + "/" + file, content);
    Link("../../devices/virtual/net/" + name, ClassNet() + "/" + name);
  }

  static void Link(const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, at);
  }
  static void MakeFifo(const std::string& at) { ::mkfifo(at.c_str(), 0644); }

 private:
  TempDir dir_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_UNIT_KERNEL_SYSFS_TREE_H_
