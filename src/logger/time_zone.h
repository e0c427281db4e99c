// TimeZone: turns a point in time into the civil time that log lines show.
//
// TimeZone::Local() follows the process's time zone (TZ, /etc/localtime), as
// every log line of the service does; TimeZone::Fixed() is a zone at a fixed
// offset, for tests and for callers that must not depend on the environment.
//
// Thread-safety: a value type; ToCivil may be called concurrently.
#ifndef CORVANE_LOGGER_TIME_ZONE_H_
#define CORVANE_LOGGER_TIME_ZONE_H_

#include <chrono>
#include <string>
#include <utility>

namespace corvane::logger {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;      // 0..999,999,999
  int utcOffset = 0;       // seconds east of UTC
  std::string zoneAbbrev;  // "UTC", "CST", ...; may be empty
};

class TimeZone {
 public:
  static TimeZone Local();
  static TimeZone Fixed(int utcOffsetSeconds, std::string abbrev);

  CivilTime ToCivil(std::chrono::system_clock::time_point t) const;

 private:
  TimeZone(bool local, int offset, std::string abbrev)
      : local_(local), offset_(offset), abbrev_(std::move(abbrev)) {}

  bool local_;
  int offset_;
  std::string abbrev_;
};

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_TIME_ZONE_H_
