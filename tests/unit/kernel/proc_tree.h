// ProcTree: a small /proc-like tree of fixture files in a temporary directory
// of its own, for the /proc readers and the collectors built on them. Not
// thread-safe while it changes; readers may share it.
#ifndef CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_
#define CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace corvane::test {

class ProcTree {
 public:
  const std::string& Root() const { return dir_.Path(); }
  std::string Path(const std::string& rel) const { return dir_.File(rel); }

  // Writes `content` to <root>/<rel>, creating the folders on the way.
  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }

 private:
  TempDir dir_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_
