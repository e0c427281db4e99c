// Whole-file reads and writes for tests that build fixtures or read back what
// a program wrote. Neither reports failure: a file that cannot be read reads
// as "", and a write that fails shows up in the test's own checks. Thread-safe
// as far as the files involved are not written concurrently.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_FILES_H_
#define CORVANE_TESTS_SUPPORT_COMMON_FILES_H_

#include <string>

namespace corvane::test {

// The whole content of `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the content of `path` with `content`, creating the file (not its
// directory) when missing.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_FILES_H_
