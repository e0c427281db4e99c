// Router: which handler answers which path.
//
// Paths are matched exactly; every path that no route names goes to the
// fallback handler. A route marked as scrape work runs on the scrape pool, so
// that a slow scrape never holds up the threads that serve connections; a
// route of shared collections (HandleCollected) runs there too, and its
// requests share their collections (collection_queue.h).
// Built during set-up and read-only afterwards; Find is thread-safe.
#ifndef CORVANE_SERVER_ROUTER_H_
#define CORVANE_SERVER_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/collection_queue.h"
#include "server/error_answer.h"
#include "server/http_request.h"
#include "util/error.h"
#include "util/http_answer.h"

namespace corvane::server {

// Called when the answer of a route could not be written to the client.
using WriteFailureHandler = std::function<void(const HttpRequest&, const util::Error&)>;

struct Route {
  std::string path;
  Handler handler;  // empty for a route of shared collections
  bool scrapeWork = false;
  WriteFailureHandler onWriteFailure;  // may be empty
  Collect collect;                     // set for a route of shared collections
};

class Router {
 public:
  void Handle(std::string path, Handler handler, bool scrapeWork = false,
              WriteFailureHandler onWriteFailure = {}) {
    routes_.push_back(
        Route{std::move(path), std::move(handler), scrapeWork, std::move(onWriteFailure), {}});
  }
  void HandleCollected(std::string path, Collect collect) {
    routes_.push_back(Route{std::move(path), {}, true, {}, std::move(collect)});
  }
  void HandleFallback(Handler handler) { fallback_ = Route{"", std::move(handler), false, {}, {}}; }

  // The route for `path`: the first exact match, else the fallback.
  const Route& Find(std::string_view path) const {
    for (const Route& r : routes_) {
      if (r.path == path) return r;
    }
    return fallback_;
  }

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Route fallback_{"", [](const HttpRequest&) { return ErrorAnswer(404); }, false, {}, {}};
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_ROUTER_H_
