// ParseSize on arbitrary text: never crashes, and a size that parses is stable
// when parsed again (the parser keeps no state).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logger/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = corvane::logger::ParseSize(in);
  const auto second = corvane::logger::ParseSize(in);
  if (first.has_value() != second.has_value()) std::abort();
  if (first.has_value() && *first != *second) std::abort();
  if (!first.has_value() && first.error().Text().empty()) std::abort();
  return 0;
}
