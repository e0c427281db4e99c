// The command-line parser and the duration and number parsers on arbitrary
// input: never a crash, and every outcome is one of the three kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.h"
#include "config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one value of each kind.
  if (auto d = corvane::config::ParseDuration(input); d) {
    // What parsed reads back the same when given as nanoseconds.
    const auto again = corvane::config::ParseDuration(std::to_string(d->count()) + "ns");
    if (!again || *again != *d) std::abort();
  }
  (void)corvane::config::ParseNumber(input);

  // The input split at NUL bytes as a command line.
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  corvane::config::CommandLine options;
  const corvane::config::ParseOutcome out =
      corvane::config::ParseCommandLine("corvane", args, &options);
  if (out.proceed && (!out.stderrText.empty() || !out.stdoutText.empty())) std::abort();
  if (!out.proceed && out.status == 1 &&
      (out.stderrText.rfind("corvane: error: ", 0) != 0 || out.stderrText.back() != '\n')) {
    std::abort();
  }
  return 0;
}
