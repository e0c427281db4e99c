/*
 * Turns a status into a plain-text refusal through one switch; some texts carry the number in
 * front and others do not, so each is spelled out in full.
 */
#include "server/error_answer.h"

#include <string>

namespace corvane::server {

util::HttpAnswer ErrorAnswer(unsigned status) {
  switch (status) {
    case 400:
      return util::PlainTextAnswer(status, "400 Bad Request");
    case 401:
      return util::PlainTextAnswer(status, "Unauthorized");
    case 404:
      return util::PlainTextAnswer(status, "404 page not found");
    case 413:
      return util::PlainTextAnswer(status, "413 Request Entity Too Large");
    case 429:
      return util::PlainTextAnswer(status, "Too Many Requests");
    case 431:
      return util::PlainTextAnswer(status, "431 Request Header Fields Too Large");
    case 500:
      return util::PlainTextAnswer(status, "Internal Server Error");
    case 501:
      return util::PlainTextAnswer(status, "501 Not Implemented");
    case 503:
      return util::PlainTextAnswer(status, "503 Service Unavailable");
    default:
      // A status without a case still gets a body: 418 is answered with the text "418".
      return util::PlainTextAnswer(status, std::to_string(status));
  }
}

}  // namespace corvane::server
