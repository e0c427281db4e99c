// The fixed routes and the check of a metrics path against them.
#include "server/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::server {
namespace {

TEST(MetricsPathProblem, RefusesPathsTheRouterCannotTake) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/metrics", ""},
      {"/stats", ""},
      {"/metrics/", ""},
      {"/healthz", "another route has that path"},
      {"/favicon.ico", "another route has that path"},
      {"/", "another route has that path"},
      {"stats", "it must begin with \"/\""},
      {"", "it must begin with \"/\""},
  };
  for (const auto& [path, problem] : cases) {
    EXPECT_EQ(MetricsPathProblem(path), problem) << path;
  }
}

}  // namespace
}  // namespace corvane::server
