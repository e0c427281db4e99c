// HttpAnswer: an HTTP answer as plain data (status, headers, body), so that
// handlers are functions that tests call without a socket, and the platform's
// plain-text error answer that every handler uses.
#ifndef CORVANE_UTIL_HTTP_ANSWER_H_
#define CORVANE_UTIL_HTTP_ANSWER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::util {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (exact case), or "".
  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// Status `status` with Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the body `text` followed by a line end.
inline HttpAnswer PlainTextAnswer(unsigned status, std::string_view text) {
  HttpAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body.reserve(text.size() + 1);
  a.body.append(text);
  a.body.push_back('\n');
  return a;
}

}  // namespace corvane::util

#endif  // CORVANE_UTIL_HTTP_ANSWER_H_
