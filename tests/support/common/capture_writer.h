// CaptureWriter: a logger::Writer that keeps every line written to it, so
// that a test can compare what the service logger wrote, in either line form.
// What it received lives in a Captured shared with the test, because the
// logger owns the writer and may outlive the test's view of it (the
// process-wide logger does).
//
//   auto err = std::make_shared<test::Captured>();
//   logger::LoggerOptions o;
//   o.stderrWriter = std::make_unique<test::CaptureWriter>(err);
//   ...
//   EXPECT_EQ(err->lines, std::vector<std::string>{"level=info msg=...\n"});
//
// Thread-safety: the logger calls the writer under its own lock; read the
// Captured only while nothing logs through it.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_CAPTURE_WRITER_H_
#define CORVANE_TESTS_SUPPORT_COMMON_CAPTURE_WRITER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "util/result.h"

namespace corvane::test {

// What a CaptureWriter has received.
struct Captured {
  std::vector<std::string> lines;  // one entry per Write, as written
  int terminalTests = 0;           // calls of IsTerminal
};

class CaptureWriter : public logger::Writer {
 public:
  // Appends to `to`; IsTerminal answers `terminal`.
  explicit CaptureWriter(std::shared_ptr<Captured> to, bool terminal = false);

  util::Result<size_t> Write(std::string_view bytes) override;
  bool IsTerminal() const override;

 private:
  std::shared_ptr<Captured> to_;
  bool terminal_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_CAPTURE_WRITER_H_
