#include "server/health.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "server/error_answer.h"

namespace corvane::server {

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
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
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
