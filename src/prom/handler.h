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

#include <string_view>
#include <vector>

#include "prom/gather.h"
#include "util/http_answer.h"

namespace corvane::prom {

struct ExpositionRequest {
  std::string_view accept;                       // the Accept header, "" when absent
  std::vector<std::string_view> acceptEncoding;  // every Accept-Encoding line
};

// The answer to `request` for what a scrape gathered.
util::HttpAnswer AnswerGathered(Gathered gathered, const ExpositionRequest& request);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_HANDLER_H_
