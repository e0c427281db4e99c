// Expected texts that name a fixture's root directory: a test writes "<root>"
// where the directory goes, since it is made afresh for each test, and
// WithRoot puts the real one in before comparing.
//
//   const std::vector<std::string> want = {"ERROR ... open <root>/net/snmp: ..."};
//   EXPECT_EQ(log.Records(), test::WithRoot(want, tree.root()));
//
// Thread-safe (no shared state).
#ifndef CORVANE_TESTS_SUPPORT_COMMON_ROOT_PLACEHOLDER_H_
#define CORVANE_TESTS_SUPPORT_COMMON_ROOT_PLACEHOLDER_H_

#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

inline constexpr std::string_view kRootPlaceholder = "<root>";

// `text` with every "<root>" replaced by `root`.
std::string WithRoot(std::string_view text, std::string_view root);

// WithRoot of each text, in order.
std::vector<std::string> WithRoot(const std::vector<std::string>& texts, std::string_view root);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_ROOT_PLACEHOLDER_H_
