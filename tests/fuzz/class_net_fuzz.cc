// The text and integer handling of one attribute read: any bytes, never a
// crash, a text that is a piece of the input without white space at its ends,
// and valid UTF-8 in, valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/class_net.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view text = corvane::kernel::AttributeText(in);
  const std::string_view kept = in.substr(0, corvane::kernel::kMaxAttributeBytes);
  if (text.size() > kept.size()) std::abort();
  if (!text.empty() &&
      (text.data() < kept.data() || text.data() + text.size() > kept.data() + kept.size())) {
    std::abort();
  }
  if (!text.empty()) {
    for (char c : {text.front(), text.back()}) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') std::abort();
    }
  }
  // The cut and the trim remove whole characters only.
  if (corvane::util::ValidUtf8(in) && !corvane::util::ValidUtf8(text)) std::abort();
  if (corvane::kernel::TrimAttributeText(text) != text) std::abort();

  const int64_t v = corvane::kernel::ParseAttributeInt(text);
  // A value that parses reads back the same from its decimal form.
  if (v != 0 && corvane::kernel::ParseAttributeInt(std::to_string(v)) != v) std::abort();
  return 0;
}
