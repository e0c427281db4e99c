// RecordingLogger: a collector logger whose records a test reads back, each
// as FormatCollectorRecord makes it ("ERROR msg key=value"), without a date.
//
//   test::RecordingLogger log;
//   NetClassCollector c(root, log.Logger());
//   ...
//   EXPECT_EQ(log.Records(), std::vector<std::string>{"DEBUG ..."});
//
// Thread-safe: collectors that read devices in parallel, and overlapping
// scrapes, may log through it at once; Records() gives a copy.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_RECORDING_LOGGER_H_
#define CORVANE_TESTS_SUPPORT_COMMON_RECORDING_LOGGER_H_

#include <mutex>
#include <string>
#include <vector>

#include "logger/collector_logger.h"

namespace corvane::test {

class RecordingLogger {
 public:
  // Keeps the records at `minLevel` and above: all of them by default.
  explicit RecordingLogger(logger::CollectorLevel minLevel = logger::CollectorLevel::kDebug);
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;

  // The logger to hand to the code under test; it records into this object
  // and must not outlive it.
  const logger::CollectorLogger& Logger() const { return logger_; }

  // Every record kept so far, oldest first.
  std::vector<std::string> Records() const;

  // Forgets the records kept so far.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;  // guarded by mu_

  // Fixed after construction; writes into records_.
  const logger::CollectorLogger logger_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_RECORDING_LOGGER_H_
