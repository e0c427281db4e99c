/*
 * The callback given to the logger captures this object and appends under the mutex that Records
 * and Clear also take, so a copy never shows a half-added record.
 */
#include "recording_logger.h"

#include <string_view>

namespace corvane::test {

RecordingLogger::RecordingLogger(logger::CollectorLevel minLevel)
    : logger_(
          [this](std::string_view record) {
            std::lock_guard<std::mutex> lock(mu_);
            records_.emplace_back(record);
          },
          minLevel) {}

std::vector<std::string> RecordingLogger::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

void RecordingLogger::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace corvane::test
