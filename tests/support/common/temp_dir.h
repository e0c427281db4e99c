// TempDir: a directory of a test's own, made afresh under $TMPDIR (or /tmp)
// by mkdtemp and removed with everything in it on destruction. Every object
// gets a new name, so tests that run at the same time, in one process or in
// several (CTest runs each test in a process of its own, and other build
// folders may run theirs), never meet in a path. Not thread-safe to destroy
// while in use; its paths may be read from any thread.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_TEMP_DIR_H_
#define CORVANE_TESTS_SUPPORT_COMMON_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace corvane::test {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path, without a trailing slash.
  const std::string& Path() const { return path_; }
  // The path of `name` inside the directory; nothing is created.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_TEMP_DIR_H_
