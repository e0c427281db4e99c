// CaptureWriter: a log sink that keeps every line written to it, so that tests
// can compare what the service logger wrote.
#ifndef CORVANE_TESTS_UNIT_CONFIG_CAPTURE_WRITER_H_
#define CORVANE_TESTS_UNIT_CONFIG_CAPTURE_WRITER_H_

#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "util/result.h"

namespace corvane {

class CaptureWriter : public logger::Writer {
 public:
  explicit CaptureWriter(std::vector<std::string>* lines) : lines_(lines) {}
  util::Result<size_t> Write(std::string_view bytes) override {
    lines_->emplace_back(bytes);
    return bytes.size();
  }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace corvane

#endif  // CORVANE_TESTS_UNIT_CONFIG_CAPTURE_WRITER_H_
