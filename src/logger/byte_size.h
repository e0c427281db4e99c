// ParseSize: a human-readable byte size, as the log settings give it.
//
// A number made of the leading run of digits, points and commas (the commas
// are dropped: "1,000" is a thousand), then an optional unit, blanks around it
// allowed, in any letter case: "" or b; k, m, g, t, p, e (powers of 1000) and
// ki, mi, gi, ti, pi, ei (powers of 1024), each also with a trailing "b".
// The product is cut to whole bytes: "1.5 GB" is 1,500,000,000, "10MiB"
// 10,485,760. Failures: a number that does not parse, "unhandled size name:
// <unit>" (unit in lower case), "too large: <text>" from 2^64 bytes on.
// Pure function, thread-safe.
#ifndef CORVANE_LOGGER_BYTE_SIZE_H_
#define CORVANE_LOGGER_BYTE_SIZE_H_

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace corvane::logger {

util::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_BYTE_SIZE_H_
