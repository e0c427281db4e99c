// The line forms of the service logger: how an Entry becomes one line.
//
// File line form (the log file), fields in the order given, errors left out:
//   [ERROR] 2025-03-04T10:15:30.123+08:00  [/src/server/server.cc:120]: method=GET  Failed ...
// Start-up text form (standard error before logging is set up), plain:
//   level=info msg="corvane version: 1.0.0\n"
// or coloured for a terminal:
//   ESC[36mINFO ESC[0m corvane version: 1.0.0<blanks to 44 characters> ...
// Every function is pure and never fails; thread-safe.
#ifndef CORVANE_LOGGER_LINE_FORMS_H_
#define CORVANE_LOGGER_LINE_FORMS_H_

#include <string>
#include <string_view>

#include "logger/entry.h"
#include "logger/time_zone.h"

namespace corvane::logger {

// "error", "warning", ...; "unknown" for a value outside the enumeration.
std::string_view LevelText(Level level);

// RFC 3339 with the fraction's trailing zeros removed (no point when it is
// zero) and "Z" or "+hh:mm": 2025-03-04T10:15:30.5+08:00, 2025-03-04T02:15:30Z.
std::string FormatRfc3339(TimePoint t, const TimeZone& zone);

// The long form of a time field: 2025-03-04 10:15:30.5 +0800 CST.
std::string FormatLongTime(TimePoint t, const TimeZone& zone);

// One line of the log file, line end included. The message is written
// unchanged; text, number, boolean and time fields are rendered in the order
// given, each followed by a blank; error fields are left out.
std::string FormatFileLine(const Entry& entry, const TimeZone& zone);

// One line of the start-up text form, line end included: the plain variant
// (key=value pairs, values quoted where needed) or the coloured one. Fields
// are written in ascending key order; the caller location is not shown.
std::string FormatTextLine(const Entry& entry, bool colored, const TimeZone& zone);

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_LINE_FORMS_H_
