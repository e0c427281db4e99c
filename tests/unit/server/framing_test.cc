// Request framing that a proxy could read otherwise is refused.
#include "server/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::server {
namespace {

// FramingProblem is called on its own with hand-built framings, so no connection or parser takes
// part. It returns the HTTP status to refuse the request with, or 0 when it has no objection.
TEST(FramingProblem, RefusesEveryAmbiguousFraming) {
  struct Case {
    std::string name;
    // Filled by position in the table: the version as 11 or 10, the Transfer-Encoding field
    // values, whether Content-Length is present, and the number of Host fields.
    RequestFraming request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"plain HTTP/1.1", {11, {}, false, 1}, 0},
      {"a body by length", {11, {}, true, 1}, 0},
      {"chunked", {11, {"chunked"}, false, 1}, 0},
      {"chunked in any letter case", {11, {"Chunked"}, false, 1}, 0},
      {"HTTP/1.0 without Host", {10, {}, false, 0}, 0},
      {"chunked, identity: chunked not last", {11, {"chunked, identity"}, false, 1}, 400},
      {"chunked over two fields, not last", {11, {"chunked", "identity"}, false, 1}, 400},
      {"chunked twice", {11, {"chunked, chunked"}, false, 1}, 400},
      {"an empty coding", {11, {"gzip,,chunked"}, false, 1}, 400},
      {"an empty field", {11, {""}, false, 1}, 400},
      {"gzip, chunked", {11, {"gzip, chunked"}, false, 1}, 501},
      {"gzip alone", {11, {"gzip"}, false, 1}, 501},
      {"identity alone", {11, {"identity"}, false, 1}, 501},
      {"with Content-Length", {11, {"chunked"}, true, 1}, 400},
      {"on HTTP/1.0", {10, {"chunked"}, false, 1}, 400},
      {"two Host fields", {11, {}, false, 2}, 400},
      {"two Host fields on HTTP/1.0", {10, {}, false, 2}, 400},
      {"no Host on HTTP/1.1", {11, {}, false, 0}, 400},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(FramingProblem(c.request), c.status) << c.name;
}

}  // namespace
}  // namespace corvane::server
