/*
 * Renders the landing page once into a single string and answers requests from it. NewLandingPage
 * escapes and joins the links into one block, fills the page template with that block, the name,
 * the style sheet and the version, and hands the result to the private constructor of
 * LandingPageHandler. After that the handler only compares the request path and gives out the
 * stored page, so template failures can occur at set-up but not while a request is answered.
 */
#include "server/landing_page.h"

#include <fmt/format.h>

#include "server/error_answer.h"
#include "util/strings.h"

namespace corvane::server {
namespace {

// The template named "landingPage".
constexpr char kLandingPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<link rel="icon" type="image/x-icon" href="/favicon.ico">
<title>{name}</title>
<style>{css}</style>
</head>
<body>
<h1>{name}</h1>
<ul>
{links}</ul>
<p class="version">Version: {version}</p>
</body>
</html>
)";

// The line end belongs to the item: the page template puts the closing tag of the list directly
// after {links}, so after one or more items that tag starts a line of its own.
constexpr char kLink[] = "<li><a href=\"{address}\">{text}</a></li>\n";

// Two sets of the same rules: the first brings the page in with one-time
// fade-ins; the second, which overrides it, adds the repeating movements.
constexpr char kBuiltinCss[] = R"(
body {
  font-family: Arial, sans-serif;
  font-size: 18px;
  line-height: 1.8;
  color: #fff;
  text-align: center;
  background: linear-gradient(45deg, #6e7dff, #00b5e2);
  margin: 0;
  min-height: 100vh;
  display: flex;
  flex-direction: column;
  justify-content: center;
  align-items: center;
  animation: fadeIn 1s ease-in;
}
h1 {
  font-size: 4.5em;
  font-weight: bold;
  color: #fff;
  text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
  margin: 0;
  animation: slideDown 1s ease-out;
}
h2 {
  font-size: 2em;
  color: #f0f0f0;
  animation: fadeIn 1.5s ease-in;
}
ul {
  list-style: none;
  padding: 0;
  margin: 50px 0;
  width: 100%;
  display: flex;
  flex-direction: column;
  align-items: center;
}
li {
  width: 80%;
  max-width: 600px;
  background: rgba(255, 255, 255, 0.15);
  border-radius: 20px;
  margin: 15px 0;
  padding: 25px;
  font-size: 1.6em;
  backdrop-filter: blur(10px);
  transition: transform 0.4s ease, box-shadow 0.4s ease;
  animation: fadeInUp 1s ease-out both;
}
li:hover {
  transform: translateY(-5px) scale(1.05);
  box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
  color: #fff;
  font-weight: bold;
  font-size: 1.5em;
  text-decoration: none;
  padding: 12px 25px;
  border-radius: 12px;
  background: rgba(255, 255, 255, 0.15);
  display: inline-block;
  transition: background 0.3s ease, transform 0.3s ease;
}
a:hover {
  background: rgba(255, 255, 255, 0.25);
  transform: scale(1.1);
}
p {
  font-size: 1.5em;
  color: #e0e0e0;
  max-width: 800px;
  margin: 20px auto 0;
  text-align: center;
}
p.version {
  font-size: 1.3em;
  color: #f0f0f0;
  margin-top: 50px;
}
button {
  font-size: 1.2em;
  color: #fff;
  background: rgba(255, 255, 255, 0.2);
  border: none;
  border-radius: 12px;
  padding: 12px 25px;
  cursor: pointer;
  transition: background 0.3s ease;
}
button:hover {
  background: rgba(255, 255, 255, 0.3);
}
@media (max-width: 768px) {
  h1 { font-size: 3.5em; }
  li { width: 90%; font-size: 1.4em; }
}
@keyframes fadeIn { from { opacity: 0; } to { opacity: 1; } }
@keyframes slideDown {
  from { opacity: 0; transform: translateY(-30px); }
  to { opacity: 1; transform: translateY(0); }
}
@keyframes fadeInUp {
  from { opacity: 0; transform: translateY(30px); }
  to { opacity: 1; transform: translateY(0); }
}

body {
  background: linear-gradient(45deg, #6e7dff, #00b5e2, #6e7dff);
  background-size: 200% 200%;
  animation: swapColours 8s ease-in-out infinite alternate;
}
h1 {
  animation: bob 3s ease-in-out infinite;
}
li {
  animation: float 5s ease-in-out infinite alternate;
}
a {
  animation: pulse 3s ease-in-out infinite;
}
a:hover {
  animation: none;
  background: rgba(255, 255, 255, 0.25);
  transform: scale(1.1);
}
@keyframes swapColours {
  from { background-position: 0% 50%; }
  to { background-position: 100% 50%; }
}
@keyframes bob {
  0%, 100% { transform: translateY(0); }
  50% { transform: translateY(-10px); }
}
@keyframes float {
  from { transform: translateY(0); }
  to { transform: translateY(-10px); }
}
@keyframes pulse {
  0%, 100% { transform: scale(1); }
  50% { transform: scale(1.05); }
}
)";

// The five bytes that HTML gives a meaning in text and in quoted attributes.
constexpr util::ByteReplacement kHtmlEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}};

// Quotes are replaced too because link addresses land inside a double-quoted attribute, which a
// raw quote would end early: a"b comes out as a&#34;b.
std::string EscapeHtml(std::string_view s) { return util::ReplaceBytes(s, kHtmlEscapes); }

}  // namespace

// Values are escaped before they are formatted in, and the finished links block then goes in as it
// is; escaping it again would show its tags as text. fmt does not scan argument values for
// placeholders, so the braces of the style sheet, or of a name such as {x}, reach the page
// unchanged.
util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version) {
  // The emptiness test is complete before css is moved from, so the choice depends on the caller's
  // value.
  const LandingPageConfig config{css.empty() ? kBuiltinCss : std::move(css), std::move(name),
                                 std::move(links), std::move(version)};
  // fmt::runtime leaves the check of the templates to run time, so a placeholder without a
  // matching argument throws format_error here and becomes the returned Error. Other exceptions,
  // such as a failed allocation, pass through to the caller.
  try {
    std::string renderedLinks;
    for (const LandingPageLinks& link : config.links) {
      renderedLinks +=
          fmt::format(fmt::runtime(kLink), fmt::arg("address", EscapeHtml(link.address)),
                      fmt::arg("text", EscapeHtml(link.text)));
    }
    // The style sheet is the service's own text, placed as it is.
    return LandingPageHandler(
        fmt::format(fmt::runtime(kLandingPage), fmt::arg("name", EscapeHtml(config.name)),
                    fmt::arg("css", config.css), fmt::arg("links", renderedLinks),
                    fmt::arg("version", EscapeHtml(config.version))));
  } catch (const fmt::format_error& e) {
    return util::Error(std::string("template: landingPage: ") + e.what());
  }
}

// The method is const and only reads the page, so calls may overlap. The status stays at the value
// a new HttpAnswer starts with.
util::HttpAnswer LandingPageHandler::operator()(const HttpRequest& request) const {
  // An exact comparison: "/" passes, while "" and "/index.html" get 404.
  if (request.path != "/") return ErrorAnswer(404);
  util::HttpAnswer a;
  a.headers = {{"Content-Type", "text/html; charset=UTF-8"}};
  a.body = landingPage_;
  return a;
}

}  // namespace corvane::server
