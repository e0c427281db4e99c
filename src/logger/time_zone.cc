#include "logger/time_zone.h"

#include <ctime>
#include <utility>

namespace corvane::logger {
namespace {

CivilTime FromTm(const std::tm& tm, int nanosecond) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = nanosecond;
  return c;
}

}  // namespace

TimeZone TimeZone::Local() { return TimeZone(true, 0, ""); }

TimeZone TimeZone::Fixed(int utcOffsetSeconds, std::string abbrev) {
  return TimeZone(false, utcOffsetSeconds, std::move(abbrev));
}

CivilTime TimeZone::ToCivil(std::chrono::system_clock::time_point t) const {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // floor, not duration_cast: a time before 1970 keeps a fraction in [0, 1s).
  const auto secs = std::chrono::floor<seconds>(t.time_since_epoch());
  const auto nanos =
      static_cast<int>(duration_cast<nanoseconds>(t.time_since_epoch() - secs).count());
  // system_clock counts int64 nanoseconds, so both sums below stay far from the
  // limits of time_t.
  std::tm tm{};
  if (local_) {
    const std::time_t tt = secs.count();
    localtime_r(&tt, &tm);
    CivilTime c = FromTm(tm, nanos);
    c.utcOffset = static_cast<int>(tm.tm_gmtoff);
    c.zoneAbbrev = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return c;
  }
  const std::time_t shifted = secs.count() + offset_;
  gmtime_r(&shifted, &tm);
  CivilTime c = FromTm(tm, nanos);
  c.utcOffset = offset_;
  c.zoneAbbrev = abbrev_;
  return c;
}

}  // namespace corvane::logger
