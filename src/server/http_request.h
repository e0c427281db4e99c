// HttpRequest: what the handlers of this service read of a request, free of the
// HTTP library's types. Answers are util::HttpAnswer.
#ifndef CORVANE_SERVER_HTTP_REQUEST_H_
#define CORVANE_SERVER_HTTP_REQUEST_H_

#include <functional>
#include <string>
#include <vector>

#include "util/http_answer.h"

namespace corvane::server {

struct HttpRequest {
  std::string method;                       // as sent, e.g. "GET"
  std::string target;                       // the request target as sent
  std::string path;                         // percent-decoded, without the query
  std::string accept;                       // the Accept header ("" when absent)
  std::vector<std::string> acceptEncoding;  // every Accept-Encoding line
  std::string client = {};                  // the peer's address, "127.0.0.1"; "" if unknown
};

// A handler answers one request. Handlers run concurrently with each other.
using Handler = std::function<util::HttpAnswer(const HttpRequest&)>;

}  // namespace corvane::server

#endif  // CORVANE_SERVER_HTTP_REQUEST_H_
