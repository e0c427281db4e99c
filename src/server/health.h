// The health answer served at /healthz, for any method:
// 200, Content-Type "application/json", and
// {"status":"ok","message":"<name> is running normally."} with a line end.
// A failure to encode is logged with the request's method and path and
// answered 500 "Internal Server Error". The body depends on the name only, so
// the handler encodes it once, when it is made. Thread-safe.
#ifndef CORVANE_SERVER_HEALTH_H_
#define CORVANE_SERVER_HEALTH_H_

#include <string>
#include <string_view>

#include "server/http_request.h"
#include "util/http_answer.h"
#include "util/result.h"

namespace corvane::server {

// The JSON body for the service `name`: one line, members in the order status,
// message, with <, > and & inside strings written as \u003c, \u003e, \u0026.
util::Result<std::string> HealthzBody(std::string_view name);

// The handler of /healthz for the service `name`.
Handler HealthzHandler(std::string_view name);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_HEALTH_H_
