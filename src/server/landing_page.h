// The landing page served at "/": the service name, links to the metrics path
// and the health endpoint, and the version, rendered once at set-up and served
// from memory. Every other path that reaches it gets 404 "404 page not found".
// Substituted values are HTML-escaped. Thread-safe after construction.
#ifndef CORVANE_SERVER_LANDING_PAGE_H_
#define CORVANE_SERVER_LANDING_PAGE_H_

#include <string>
#include <utility>
#include <vector>

#include "server/http_request.h"
#include "util/http_answer.h"
#include "util/result.h"

namespace corvane::server {

struct LandingPageLinks {
  std::string address;
  std::string text;
};

struct LandingPageConfig {
  std::string css;  // empty: the built-in style sheet
  std::string name;
  std::vector<LandingPageLinks> links;
  std::string version;
};

class LandingPageHandler {
 public:
  // 200 with the page for the path "/", 404 for any other path.
  util::HttpAnswer operator()(const HttpRequest& request) const;

  const std::string& Page() const { return landingPage_; }

 private:
  friend util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                         std::vector<LandingPageLinks> links,
                                                         std::string version);
  explicit LandingPageHandler(std::string page) : landingPage_(std::move(page)) {}

  std::string landingPage_;
};

// Renders the page; fails when the template cannot be rendered.
util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_LANDING_PAGE_H_
