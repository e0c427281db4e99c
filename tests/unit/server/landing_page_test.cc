/*
 * Builds landing pages from a style sheet, a name, links and a version, then checks the finished
 * HTML and how it is served. The tests cut single elements out of the page with Between and
 * compare them whole, so a change elsewhere in the markup does not disturb them. The last test
 * calls the handler directly and compares its body with Page().
 */
#include "server/landing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http_request.h"
#include "util/http_answer.h"

namespace corvane::server {
namespace {

LandingPageHandler MustNew(std::string css, std::string name, std::vector<LandingPageLinks> links,
                           std::string version) {
  auto page = NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(page) << page.error().Text();
  return std::move(*page);
}

LandingPageHandler ServicePage() {
  return MustNew("", "corvane", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.2.3");
}

// The text between the first `open` and the `close` after it.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  const size_t start = s.find(open);
  // A missing marker yields a text that names it, so the caller's comparison fails and shows what
  // was not found.
  if (start == std::string::npos) return "<no " + open + ">";
  const size_t end = s.find(close, start + open.size());
  if (end == std::string::npos) return "<no " + close + ">";
  // For "<h1>corvane</h1>" start is 0, open has 4 characters and end is 11, which leaves 11 - 0 -
  // 4 = 7 characters, "corvane".
  return s.substr(start + open.size(), end - start - open.size());
}

TEST(NewLandingPage, PlacesNameLinksAndVersion) {
  const std::string page = ServicePage().Page();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n")) << page;
  EXPECT_TRUE(page.ends_with("</html>\n")) << page;
  EXPECT_EQ(Between(page, "<title>", "</title>"), "corvane");
  EXPECT_EQ(Between(page, "<h1>", "</h1>"), "corvane");
  EXPECT_EQ(Between(page, "<ul>\n", "</ul>"),
            "<li><a href=\"/metrics\">Metrics</a></li>\n"
            "<li><a href=\"/healthz\">Health Check</a></li>\n");
  EXPECT_EQ(Between(page, "<p class=\"version\">", "</p>"), "Version: 1.2.3");
  EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"),
            std::string::npos);
}

TEST(NewLandingPage, EmptyStyleSheetMeansTheBuiltInOne) {
  const std::string builtIn = Between(ServicePage().Page(), "<style>", "</style>");
  EXPECT_NE(builtIn.find("background: linear-gradient(45deg, #6e7dff, #00b5e2"), std::string::npos)
      << builtIn;
  EXPECT_NE(builtIn.find("@media (max-width: 768px)"), std::string::npos) << builtIn;

  // A style sheet of our own is placed as it is, braces included, and the
  // values are not read as template fields.
  const std::string page =
      MustNew("h1 { color: red; }", "{version}", {{"/m", "{name}"}}, "{css}").Page();
  EXPECT_EQ(Between(page, "<style>", "</style>"), "h1 { color: red; }");
  // The values name each other's fields on purpose. If the filled page were scanned again for
  // fields, this heading could turn into the version, "{css}", and that in turn into the style
  // sheet.
  EXPECT_EQ(Between(page, "<h1>", "</h1>"), "{version}");
  EXPECT_EQ(Between(page, "<ul>\n", "</ul>"), "<li><a href=\"/m\">{name}</a></li>\n");
  EXPECT_EQ(Between(page, "<p class=\"version\">", "</p>"), "Version: {css}");
}

// Every substituted value is HTML-escaped, in text and in the quoted href;
// the style sheet is the service's own and placed as it is.
TEST(NewLandingPage, EscapesTheFiveHtmlSpecialsInEveryValue) {
  const std::string page = MustNew("a > b { content: \"&\"; }", "<b>\"Tom\" & 'Jerry'</b>",
                                   {{"/q?a=1&b=\"2\"", "<i>x</i>"}}, "1.0 <beta> & 'rc'")
                               .Page();
  // The ampersands that begin the entities must not be escaped again: a second pass would turn
  // &lt; into &amp;lt;.
  const std::string name = "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;";
  EXPECT_EQ(Between(page, "<title>", "</title>"), name);
  EXPECT_EQ(Between(page, "<h1>", "</h1>"), name);
  EXPECT_EQ(Between(page, "<ul>\n", "</ul>"),
            "<li><a href=\"/q?a=1&amp;b=&#34;2&#34;\">&lt;i&gt;x&lt;/i&gt;</a></li>\n");
  EXPECT_EQ(Between(page, "<p class=\"version\">", "</p>"),
            "Version: 1.0 &lt;beta&gt; &amp; &#39;rc&#39;");
  // Browsers do not decode entities inside a style element, so an escaped > would break the
  // selector.
  EXPECT_EQ(Between(page, "<style>", "</style>"), "a > b { content: \"&\"; }");
}

TEST(LandingPageHandler, RootGetsThePageAndEveryOtherPath404) {
  const LandingPageHandler handler = ServicePage();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    // The target with its query and the bare path are passed separately; "?x=1" does not keep the
    // root from matching.
    const util::HttpAnswer a = handler(HttpRequest{method, "/?x=1", "/", "", {}});
    EXPECT_EQ(a.status, 200u) << method;
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=UTF-8") << method;
    EXPECT_EQ(a.body, handler.Page()) << method;
  }
  // Only the exact path "/" matches: neither an empty path nor "//" is normalised to it.
  for (const char* path : {"/index.html", "/metrics/", "", "//", "/favicon.ico"}) {
    const util::HttpAnswer a = handler(HttpRequest{"GET", path, path, "", {}});
    EXPECT_EQ(a.status, 404u) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << path;
  }
}

}  // namespace
}  // namespace corvane::server
