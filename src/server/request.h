// Request steps: work that runs ahead of the routes for every request.
//
// A step (HandlerFunc) looks at the Request and either lets it go on or fails
// it: it stores the reason in `error` and answers with Fail. After a failed
// step no further step and no route runs. Steps run on the connection's thread
// and must not block.
#ifndef CORVANE_SERVER_REQUEST_H_
#define CORVANE_SERVER_REQUEST_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/http_request.h"
#include "util/error.h"
#include "util/http_answer.h"

namespace corvane::server {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const HttpRequest& request;
  util::HttpAnswer& responseWriter;
  std::optional<util::Error> error;  // set by the step that failed the request
  const std::vector<HandlerFunc>& handlers;

  // Answers `status` with Content-Type "text/html" and the text of `error` as
  // the body, exactly as written (no line end added).
  void Fail(unsigned status) {
    responseWriter.status = status;
    responseWriter.headers = {{"Content-Type", "text/html"}};
    responseWriter.body = error ? error->Text() : std::string();
  }
};

// Runs the steps in order on `request`; returns the answer of the step that
// failed it, or nothing when the request may go on to the routes.
inline std::optional<util::HttpAnswer> RunSteps(const std::vector<HandlerFunc>& steps,
                                                const HttpRequest& request) {
  util::HttpAnswer answer;
  Request r{request, answer, std::nullopt, steps};
  for (const HandlerFunc& step : steps) {
    step(r);
    if (r.error) return answer;
  }
  return std::nullopt;
}

}  // namespace corvane::server

#endif  // CORVANE_SERVER_REQUEST_H_
