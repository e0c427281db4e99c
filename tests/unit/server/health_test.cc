/*
 * Pins down the health check's JSON body byte for byte and then the handler that serves it.
 * HealthzBody yields either the text or an error, and the handler turns these into a 200 with JSON
 * or a logged 500. The last test replaces the process-wide log with a capturing one, so it has to
 * put the default back before it ends.
 */
#include "server/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "logger/logger.h"
#include "server/http_request.h"
#include "util/http_answer.h"

namespace corvane::server {
namespace {

TEST(HealthzBody, OneLineOfJsonWithStatusThenMessage) {
  const auto body = HealthzBody("corvane");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "{\"status\":\"ok\",\"message\":\"corvane is running normally.\"}\n");
}

TEST(HealthzBody, EscapesHtmlSpecialsAndKeepsOneLine) {
  struct Case {
    std::string name;
    std::string message;  // as it stands between the quotes of "message"
  };
  const std::vector<Case> cases = {
      {"<b>corvane</b>", R"(\u003cb\u003ecorvane\u003c/b\u003e)"},
      {"a&b", R"(a\u0026b)"},
      {"&amp;", R"(\u0026amp;)"},
      {"say \"hi\"\\", R"(say \"hi\"\\)"},
      {"two\nlines", R"(two\nlines)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const auto body = HealthzBody(c.name);
    ASSERT_TRUE(body) << c.name << ": " << body.error().Text();
    EXPECT_EQ(*body, "{\"status\":\"ok\",\"message\":\"" + c.message + " is running normally.\"}\n")
        << c.name;
    // The first newline must also be the last byte, which proves that a line break inside the name
    // was escaped.
    EXPECT_EQ(body->find('\n'), body->size() - 1) << c.name;
  }
}

// The byte 0xff never occurs in valid UTF-8, so no JSON string can carry this name as it stands.
TEST(HealthzBody, FailsOnANameThatIsNotUtf8) {
  const auto body = HealthzBody("corvane\xff");
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().Text().empty());
}

TEST(HealthzHandler, AnswersJsonForAnyMethod) {
  const Handler healthz = HealthzHandler("corvane");
  for (const char* method : {"GET", "HEAD", "POST"}) {
    HttpRequest r;
    r.method = method;
    r.path = "/healthz";
    const util::HttpAnswer a = healthz(r);
    EXPECT_EQ(a.status, 200u) << method;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << method;
    EXPECT_EQ(a.body, *HealthzBody("corvane")) << method;
  }
}

TEST(HealthzHandler, EncodingFailureIsLoggedAndAnswered500AtEveryRequest) {
  auto captured = std::make_shared<test::Captured>();
  // Capturing starts before the handler is made, so a line logged while making it would also count
  // towards the two expected below.
  logger::Init(std::make_unique<test::CaptureWriter>(captured), "info");
  const Handler healthz = HealthzHandler("corvane\xff");
  std::vector<util::HttpAnswer> answers;
  for (const char* method : {"POST", "GET"}) {
    HttpRequest r;
    r.method = method;
    r.path = "/healthz";
    answers.push_back(healthz(r));
  }
  // The default log returns before the checks because a failing ASSERT leaves the test at once and
  // would skip anything after it.
  logger::InitDefaultLog();

  for (const util::HttpAnswer& a : answers) {
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, "Internal Server Error\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }
  ASSERT_EQ(captured->lines.size(), 2u);
  for (const char* method : {"POST", "GET"}) {
    const std::string& line = captured->lines[method[0] == 'P' ? 0 : 1];
    EXPECT_NE(line.find("Failed to encode healthz response"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("method=") + method), std::string::npos) << line;
    EXPECT_NE(line.find("path=/healthz"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvane::server
