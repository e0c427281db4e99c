#include "kernel/fs_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace corvane::kernel {
namespace {

TEST(ExamineRoot, AcceptsADirectoryAndNamesWhatIsWrong) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "fs_root_test";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "plain").string();
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  EXPECT_EQ(*ExamineRoot(dir.string()), dir.string());
  EXPECT_EQ(ExamineRoot(file).error().text(), "mount point \"" + file + "\" is not a directory");
  const auto missing = ExamineRoot(file + "-missing");
  EXPECT_EQ(missing.error().text(), "could not read \"" + file + "-missing\": stat " + file +
                                        "-missing: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_TRUE(ExamineProcRoot("/proc"));
  EXPECT_FALSE(ExamineProcRoot(file));
}

}  // namespace
}  // namespace corvane::kernel
