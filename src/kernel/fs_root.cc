/*
 * Vets a directory path with stat, and for a proc root with statfs on top, and hands the same path
 * back so that success carries a value ready for use.
 */
#include "kernel/fs_root.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "util/quote.h"

namespace corvane::kernel {

util::Result<std::string> ExamineRoot(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(path.c_str(), &st) != 0) {
    const util::Error cause = util::SystemError(errno, "stat " + path);
    return util::Wrap(cause, "could not read {}: {}", util::Quote(path), cause);
  }
  if (!S_ISDIR(st.st_mode)) {
    return util::Error(fmt::format("mount point {} is not a directory", util::Quote(path)));
  }
  return path;
}

util::Result<std::string> ExamineProcRoot(const std::string& path) {
  auto root = ExamineRoot(path);
  if (!root) return root;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return util::SystemError(errno);
  return root;
}

}  // namespace corvane::kernel
