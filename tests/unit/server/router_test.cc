/*
 * Tests how Router picks a route for a path and what the route carries besides its handler.
 * Handlers made by Named answer with a fixed word, so the body returned by AnswerOf tells which
 * registration Find chose. ServiceRouter builds the table shared by the first two tests, and the
 * other two build small routers for a repeated path and for a router with no fallback.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http_request.h"
#include "util/error.h"
#include "util/http_answer.h"

namespace corvane::server {
namespace {

// A handler that answers with its own name, so that a test sees which route ran.
Handler Named(std::string name) {
  // The name is captured by value, since the handler runs after Named has returned. The answer's
  // body ends in a newline, which is why the tests expect "metrics\n" for the name "metrics".
  return [name](const HttpRequest&) { return util::PlainTextAnswer(200, name); };
}

// Calls the handler of a route that has already been chosen. The request gets the path for
// completeness, but a Named handler ignores it, so the result depends on the route alone.
std::string AnswerOf(const Route& route, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  return route.handler(r).body;
}

// The routes of the service, in the order it registers them.
Router ServiceRouter() {
  Router router;
  router.Handle("/metrics", Named("metrics"), /*scrapeWork=*/true);
  // The empty function does nothing when called, but its presence makes onWriteFailure test true
  // for this route.
  router.Handle("/healthz", Named("healthz"), /*scrapeWork=*/false,
                [](const HttpRequest&, const util::Error&) {});
  // The fallback is set before /favicon.ico is registered, yet that path must still reach its own
  // handler, so the fallback has no place in the order of the routes.
  router.HandleFallback(Named("landing"));
  router.Handle("/favicon.ico", Named("favicon"));
  return router;
}

TEST(Router, MatchesExactPathsAndSendsEveryOtherPathToTheFallback) {
  const Router router = ServiceRouter();
  struct Case {
    std::string path;
    std::string handler;
  };
  // Matching is by the exact bytes: a trailing slash, another letter case, a doubled slash, a
  // longer or shorter path and even the empty path all end at the fallback.
  const std::vector<Case> cases = {
      {"/metrics", "metrics\n"},
      {"/healthz", "healthz\n"},
      {"/favicon.ico", "favicon\n"},
      {"/", "landing\n"},
      {"", "landing\n"},
      {"/metrics/", "landing\n"},
      {"/Metrics", "landing\n"},
      {"/metricsx", "landing\n"},
      {"/metric", "landing\n"},
      {"//metrics", "landing\n"},
      {"/healthz/", "landing\n"},
      {"/index.html", "landing\n"},
      {"/metrics?x=1", "landing\n"},  // the router sees the path without the query
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerOf(router.Find(c.path), c.path), c.handler) << c.path;
}

TEST(Router, RouteKeepsItsScrapeMarkAndWriteFailureHandler) {
  const Router router = ServiceRouter();
  EXPECT_TRUE(router.Find("/metrics").scrapeWork);
  EXPECT_FALSE(router.Find("/metrics").onWriteFailure);
  EXPECT_FALSE(router.Find("/healthz").scrapeWork);
  EXPECT_TRUE(router.Find("/healthz").onWriteFailure);
  // Registered without the scrape argument, so this checks that the mark is off by default. The
  // fallback route, reached through /nowhere, has neither a mark nor a write failure handler.
  EXPECT_FALSE(router.Find("/favicon.ico").scrapeWork);
  EXPECT_FALSE(router.Find("/nowhere").scrapeWork);
  EXPECT_FALSE(router.Find("/nowhere").onWriteFailure);
}

TEST(Router, FirstRouteForAPathWins) {
  Router router;
  router.Handle("/healthz", Named("metrics"), /*scrapeWork=*/true);  // a metrics path of /healthz
  // The second registration is accepted but does not replace the first or merge with it: body and
  // scrape mark below both come from the first call.
  router.Handle("/healthz", Named("healthz"));
  const Route& route = router.Find("/healthz");
  EXPECT_EQ(AnswerOf(route, "/healthz"), "metrics\n");
  EXPECT_TRUE(route.scrapeWork);
}

// Find still returns a route with a callable handler when nothing matches and no fallback was set,
// so a caller need not test for a missing route.
TEST(Router, WithoutFallbackUnknownPathsGetPlainTextNotFound) {
  Router router;
  router.Handle("/metrics", Named("metrics"));
  HttpRequest r;
  r.path = "/metrics/";
  const util::HttpAnswer a = router.Find(r.path).handler(r);
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace corvane::server
