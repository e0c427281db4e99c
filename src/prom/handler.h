// The exposition handler: from a scrape's request headers and what it
// gathered to its answer.
//
// When gathering recorded any error the answer is
// 500 with "An error has occurred while serving metrics:\n\n" and the error
// text, as plain text, and none of the gathered metrics. Otherwise the families
// are encoded in the format negotiated from Accept and compressed as negotiated
// from Accept-Encoding. A large uncompressed answer carries its body as a
// source (util::BodySource) that encodes it as it is written, from the
// gathered samples it keeps. Any method is served alike; whether a body is
// sent (HEAD) is the HTTP layer's business. Thread-safe: scrapes may overlap.
#ifndef CORVANE_PROM_HANDLER_H_
#define CORVANE_PROM_HANDLER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prom/gather.h"
#include "prom/negotiate.h"
#include "util/http_answer.h"

namespace corvane::prom {

struct ExpositionRequest {
  std::string_view accept;                       // the Accept header, "" when absent
  std::vector<std::string_view> acceptEncoding;  // every Accept-Encoding line
};

// The answers of one scrape to the requests that share it, each in the format
// and encoding it negotiates. Alone (the only request), a large uncompressed
// body is encoded as it is written, from the samples the answer then keeps.
// Shared, each negotiated content type and encoding is encoded once and its
// bytes are shared by every answer that asks for it.
//
// Not thread-safe: one thread answers the requests of a scrape, one after the
// other; the answers themselves may go to any thread.
class ScrapeAnswers {
 public:
  explicit ScrapeAnswers(Gathered gathered);

  util::HttpAnswer Answer(const ExpositionRequest& request, bool alone);

 private:
  struct Made {
    std::string contentType;
    Encoding encoding;
    util::HttpAnswer answer;  // its body shared
  };

  const std::shared_ptr<const Gathered> gathered_;
  std::vector<Made> made_;
};

// The answer to `request` for what a scrape gathered, when it is the only one.
util::HttpAnswer AnswerGathered(Gathered gathered, const ExpositionRequest& request);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_HANDLER_H_
