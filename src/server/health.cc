#include "server/health.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "server/error_answer.h"
#include "util/strings.h"

namespace corvane::server {
namespace {

// The dump leaves these bytes as they are; as \u escapes they cannot end a
// script element or start a tag when the body is placed in an HTML page.
constexpr util::ByteReplacement kHtmlSafeJson[] = {
    {'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}};

}  // namespace

util::Result<std::string> HealthzBody(std::string_view name) {
  nlohmann::ordered_json body;
  body["status"] = "ok";
  body["message"] = fmt::format("{} is running normally.", name);
  std::string dumped;
  try {
    dumped = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return util::Error(e.what());
  }
  std::string out = util::ReplaceBytes(dumped, kHtmlSafeJson);
  out.push_back('\n');
  return out;
}

Handler HealthzHandler(std::string_view name) {
  return [body = HealthzBody(name)](const HttpRequest& request) {
    if (!body) {
      logger::WithFields(
          {{"method", request.method}, {"path", request.path}, {"error", body.error()}})
          .Error("Failed to encode healthz response");
      return ErrorAnswer(500);
    }
    util::HttpAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = *body;
    return a;
  };
}

}  // namespace corvane::server
