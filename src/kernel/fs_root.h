// Examination of the roots that the readers read below: /proc and /sys.
//
// Both are examined the same way (the path exists and is a directory); /proc must
// also answer statfs. Failures read "could not read %q: %w" and
// "mount point %q is not a directory"; a failed statfs is the system error itself.
// Stateless and thread-safe.
#ifndef CORVANE_KERNEL_FS_ROOT_H_
#define CORVANE_KERNEL_FS_ROOT_H_

#include <string>

#include "util/result.h"

namespace corvane::kernel {

// Succeeds with the path when it exists and is a directory.
util::Result<std::string> ExamineRoot(const std::string& path);

// ExamineRoot, then statfs on the path (its content is not used).
util::Result<std::string> ExamineProcRoot(const std::string& path);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_FS_ROOT_H_
