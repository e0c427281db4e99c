/*
 * Checks that an Error keeps its system cause while text is wrapped around it, and that Result
 * carries either a value or such an Error. Classification with IsNotExist and IsPermission goes by
 * the cause and not by the message, so callers may reword an error at each level without losing
 * it.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/result.h"

namespace corvane::util {
namespace {

TEST(Error, WrappingKeepsTheRootCause) {
  const Error root = SystemError(ENOENT, "open /sys/class/net");
  EXPECT_EQ(root.Text(), "open /sys/class/net: no such file or directory");
  // The inner error is passed twice: first as the cause to keep, then as the argument for the
  // second {}. Wrap does not add the inner text by itself; it appears once, where the format puts
  // it.
  const Error once = Wrap(root, "cannot access dir {}: {}", "\"/sys/class/net\"", root);
  const Error twice = Wrap(once, "could not get net class info: {}", once);
  EXPECT_EQ(twice.Text(),
            "could not get net class info: cannot access dir \"/sys/class/net\": "
            "open /sys/class/net: no such file or directory");
  // ENOENT lies two wraps down and is still found.
  EXPECT_TRUE(IsNotExist(twice));
  EXPECT_FALSE(IsPermission(twice));
  EXPECT_TRUE(IsPermission(SystemError(EPERM)));
  EXPECT_TRUE(IsPermission(SystemError(EACCES)));
  // An Error made from text alone has no system cause to match.
  EXPECT_FALSE(IsNotExist(Error("no cause")));
}

TEST(Error, SystemTextsAreLowerCase) {
  EXPECT_EQ(SystemErrorText(EOPNOTSUPP), "operation not supported");
  EXPECT_EQ(SystemErrorText(EACCES), "permission denied");
  EXPECT_EQ(SystemErrorText(EINVAL), "invalid argument");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> ok = std::string("x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  Result<std::string> bad = Error("boom");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "boom");
  // A default-constructed Result<void> means success, as there is no value to give.
  Result<void> fine;
  EXPECT_TRUE(fine);
  Result<void> failed = Error("nope");
  EXPECT_EQ(failed.error().Text(), "nope");
  EXPECT_EQ(fmt::format("{}", failed.error()), "nope");
}

}  // namespace
}  // namespace corvane::util
