/*
 * Checks that AnswerHead lays out the same bytes as Beast's serializer, and that HttpDate gives
 * the current time in the HTTP form. BeastBytes builds the reference from the same parts, and the
 * comparison appends the body to the head, because AnswerHead produces the head alone. One
 * AnswerHead serves all the table's cases in turn, so state left over from an earlier Build would
 * show up as a difference.
 */
#include "server/answer_head.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::server {
namespace {

// The bytes Beast's own serializer writes for the same answer, built the way
// the server built it before AnswerHead: each field set in turn, Date,
// keep-alive, then the payload's length.
std::string BeastBytes(const AnswerHeadParts& parts, const std::string& body) {
  http::response<http::string_body> res;
  res.result(parts.status);
  res.version(parts.version);
  for (const HeaderList* list : {parts.headers, parts.extra}) {
    if (list == nullptr) continue;
    // set replaces a field of the same name in any letter case, so a header in extra wins over one
    // in headers.
    for (const auto& [name, value] : *list) res.set(name, value);
  }
  res.set(http::field::date, std::string(parts.date));
  // Depends on the version set above: Beast writes "Connection: close" for a closed HTTP/1.1
  // answer and "Connection: keep-alive" for a kept HTTP/1.0 one, and no such field in the other
  // two cases.
  res.keep_alive(parts.keepAlive);
  res.body() = body;
  // Has to follow the body, whose size becomes Content-Length.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(AnswerHead, LaysOutTheBytesBeastsSerializerWrites) {
  const HeaderList plain = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"X-Content-Type-Options", "nosniff"}};
  const HeaderList json = {{"Content-Type", "application/json"}};
  const HeaderList twice = {{"Content-Type", "text/html"}, {"content-type", "text/plain"}};
  const HeaderList padded = {{"Content-Type", " \ttext/plain \t"}};
  const HeaderList configured = {{"X-Frame-Options", "deny"},
                                 {"Strict-Transport-Security", "max-age=31536000"},
                                 {"x-content-type-options", "nosniff"}};
  const HeaderList longPolicy = {{"Content-Security-Policy", std::string(3000, 'p')},
                                 {"X-XSS-Protection", std::string(2000, 'x')}};
  const std::string date = "Thu, 31 Dec 2026 22:06:02 GMT";
  struct Case {
    const char* what;
    AnswerHeadParts parts;
    std::string body;
  };
  // The entries point to the lists above, which therefore have to outlive the loop.
  const std::vector<Case> cases = {
      {"health", {11, 200, &json, nullptr, date, true, 0}, "{\"status\":\"ok\"}\n"},
      {"not found", {11, 404, &plain, nullptr, date, true, 0}, "404 page not found\n"},
      {"configured headers, one already there in another case",
       {11, 401, &plain, &configured, date, true, 0},
       "Unauthorized\n"},
      {"a name twice", {11, 200, &twice, nullptr, date, true, 0}, "x"},
      {"blanks around a value", {11, 200, &padded, nullptr, date, true, 0}, "x"},
      {"HTTP/1.0 kept alive", {10, 200, &json, nullptr, date, true, 0}, "{}"},
      {"HTTP/1.0 closed", {10, 200, &json, nullptr, date, false, 0}, "{}"},
      {"HTTP/1.1 closed", {11, 431, &plain, nullptr, date, false, 0}, "431\n"},
      {"no headers, no body", {11, 200, nullptr, nullptr, date, true, 0}, ""},
      {"a status without a reason", {11, 299, &json, nullptr, date, true, 0}, "{}"},
      {"more than the arena holds", {11, 200, &json, &longPolicy, date, true, 0}, "{}"},
      {"rate limited", {11, 429, &plain, &configured, date, true, 0}, "rate limited"},
  };
  AnswerHead head;  // one for every case, as a connection keeps it
  // A copy, because the table is const and the length is filled in from the body.
  for (Case c : cases) {
    c.parts.contentLength = c.body.size();
    head.Build(c.parts);
    EXPECT_EQ(std::string(head.Bytes()) + c.body, BeastBytes(c.parts, c.body)) << c.what;
    EXPECT_EQ(head.KeepAlive(), c.parts.keepAlive) << c.what;
  }
}

TEST(AnswerHead, AHeadAnswerGivesTheLengthOfTheBodyItLeavesOut) {
  const HeaderList json = {{"Content-Type", "application/json"}};
  AnswerHead head;
  head.Build({11, 200, &json, nullptr, "Thu, 01 Jan 2026 00:00:00 GMT", true, 57});
  EXPECT_EQ(head.Bytes(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: 57\r\n\r\n");
}

TEST(HttpDate, IsTheCurrentSecondInTheHttpForm) {
  // The clock is read on both sides of the call, so a second that ends in between does not fail
  // the test.
  const std::time_t before = std::time(nullptr);
  const std::string date(HttpDate());
  const std::time_t after = std::time(nullptr);
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << date;
  // strptime stops after the last thing it matched, so anything but the terminator here is extra
  // text.
  EXPECT_EQ(*end, '\0') << date;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const std::time_t parsed = timegm(&tm);
  EXPECT_GE(parsed, before) << date;
  EXPECT_LE(parsed, after) << date;
  // strptime also accepts a one-digit day, so the fixed width is checked separately.
  EXPECT_EQ(HttpDate().size(), 29u);
}

}  // namespace
}  // namespace corvane::server
