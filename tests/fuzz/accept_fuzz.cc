// Accept and Accept-Encoding negotiation on arbitrary header bytes: the answer
// must always be one of the offered formats, escapings and codings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "prom/negotiate.h"

namespace {

bool KnownEscaping(const std::string& e) {
  return e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const corvane::prom::NegotiatedFormat f = corvane::prom::NegotiateFormat(in);
  if (!KnownEscaping(f.escaping)) std::abort();
  const std::string contentType = f.ContentType();
  if (contentType.find("escaping=" + f.escaping) == std::string::npos) std::abort();

  // Several Accept-Encoding header lines, one per line of the input.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= in.size()) {
    const size_t end = in.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(in.substr(start));
      break;
    }
    lines.push_back(in.substr(start, end - start));
    start = end + 1;
  }
  const corvane::prom::Encoding e = corvane::prom::NegotiateEncoding(lines);
  if (e != corvane::prom::Encoding::kIdentity && e != corvane::prom::Encoding::kGzip &&
      e != corvane::prom::Encoding::kZstd) {
    std::abort();
  }
  return 0;
}
