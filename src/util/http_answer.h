// HttpAnswer: an HTTP answer as plain data (status, headers, body), so that
// handlers are functions that tests call without a socket, and the platform's
// plain-text error answer that every handler uses. A large body may instead be
// made while it is sent, a piece at a time (BodySource), so that it never has
// to be held whole beside what it is made from, or shared by several answers.
#ifndef CORVANE_UTIL_HTTP_ANSWER_H_
#define CORVANE_UTIL_HTTP_ANSWER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::util {

// A body made piece by piece as the answer is written. Its calls come from one
// thread at a time, in order: Size first, then Next until the body ends.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, exactly: the sum of the pieces' lengths.
  virtual size_t Size() const = 0;
  // Replaces *piece with the body's next bytes; empty once all have been given.
  virtual void Next(std::string* piece) = 0;
};

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this instead of `body` (which stays empty).
  std::shared_ptr<BodySource> source;
  // When set, the body is these bytes instead of `body` (which stays empty),
  // shared with other answers.
  std::shared_ptr<const std::string> shared;

  // The value of the first header named `name` (exact case), or "".
  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// The whole body of `answer`: `body`, the shared bytes, or every piece of its source.
inline std::string WholeBody(const HttpAnswer& answer) {
  if (answer.shared != nullptr) return *answer.shared;
  if (answer.source == nullptr) return answer.body;
  std::string whole;
  whole.reserve(answer.source->Size());
  for (std::string piece;;) {
    answer.source->Next(&piece);
    if (piece.empty()) return whole;
    whole += piece;
  }
}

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
