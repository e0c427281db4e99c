// SetupFileLog: moves the service logger from standard error to the rotating
// log file, from the log settings as the configuration gives them.
//
// The size is parsed first (byte_size.h); a bad one is logged at error as
// "Parsing log size failed: <error>" and returned, and the logger stays as it
// was. Otherwise a FileRotator for `logPath` becomes the sink (Logger::Init)
// at `level`, and the set-up succeeds even when the file cannot be opened:
// every line then reports that on standard error. An empty path is passed on.
// The path "-" (kStandardErrorLogPath) keeps the log on standard error, in the
// file line form, without rotation: what a container's log collector or the
// journal reads.
//
// Limits beyond what the writer can count are clamped, which changes nothing a
// user can see: a size of 2^63 bytes or more becomes 2^63 - 1 (no file gets
// that large), and an age beyond about 292 years (106,752 days or more)
// becomes the largest age that fits.
//
// Thread-safety: as Logger::Init; meant for start-up.
#ifndef CORVANE_LOGGER_FILE_LOG_H_
#define CORVANE_LOGGER_FILE_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "logger/logger.h"
#include "util/result.h"

namespace corvane::logger {

inline constexpr char kStandardErrorLogPath[] = "-";

util::Result<void> SetupFileLog(Logger& logger, const std::string& logPath,
                                const std::string& maxSize, int64_t maxAgeDays,
                                const std::string& level);

// The same for the process-wide service logger.
util::Result<void> SetupFileLog(const std::string& logPath, const std::string& maxSize,
                                int64_t maxAgeDays, const std::string& level);

// The writer's limits from the settings, clamped as described above; a
// negative age stays negative (rotation before every write, as with 0).
int64_t SizeLimit(uint64_t bytes);
std::chrono::nanoseconds AgeLimit(int64_t days);

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_FILE_LOG_H_
