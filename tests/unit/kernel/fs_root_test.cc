/*
 * Checks that a mount point is accepted when it is a directory, and that a plain file and a
 * missing path fail with distinct texts.
 */
#include "kernel/fs_root.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "temp_dir.h"

namespace corvane::kernel {
namespace {

TEST(ExamineRoot, AcceptsADirectoryAndNamesWhatIsWrong) {
  const test::TempDir dir;
  const std::string file = dir.File("plain");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  EXPECT_EQ(*ExamineRoot(dir.Path()), dir.Path());
  EXPECT_EQ(ExamineRoot(file).error().Text(), "mount point \"" + file + "\" is not a directory");
  // The stat failure must still count as not-found after text is put around it.
  const auto missing = ExamineRoot(file + "-missing");
  EXPECT_EQ(missing.error().Text(), "could not read \"" + file + "-missing\": stat " + file +
                                        "-missing: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  // Needs procfs mounted at /proc.
  EXPECT_TRUE(ExamineProcRoot("/proc"));
  EXPECT_FALSE(ExamineProcRoot(file));
}

}  // namespace
}  // namespace corvane::kernel
