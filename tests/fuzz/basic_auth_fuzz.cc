// DecodeBasicAuthorization on arbitrary header values, as any client may send
// one: never crashes, and what it takes is exactly "Basic", blanks and the
// one canonical base64 spelling of "user:password" (OpenSSL's encoder is the
// judge), within the length bound. The input's bytes are also taken as
// "user:password" itself: encoded, they must decode back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "server/basic_auth.h"
#include "util/strings.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::server::Credentials;
  using corvane::server::DecodeBasicAuthorization;
  using corvane::test::Base64;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (const std::optional<Credentials> got = DecodeBasicAuthorization(raw)) {
    if (raw.size() > corvane::server::kMaxAuthorizationBytes) std::abort();
    if (got->user.find(':') != std::string::npos) std::abort();
    const std::string_view value = corvane::util::TrimChars(raw, " \t");
    if (!corvane::util::EqualsIgnoreCase(value.substr(0, 5), "basic")) std::abort();
    if (value.size() < 7 || !IsBlank(value[5])) std::abort();
    size_t start = 5;
    while (start < value.size() && IsBlank(value[start])) ++start;
    if (value.substr(start) != Base64(got->user + ":" + got->password)) std::abort();
  }

  if (const size_t colon = raw.find(':'); colon != std::string_view::npos) {
    const std::string header = "Basic " + Base64(raw);
    const std::optional<Credentials> back = DecodeBasicAuthorization(header);
    if (back.has_value() != (header.size() <= corvane::server::kMaxAuthorizationBytes)) {
      std::abort();
    }
    if (back && (back->user != raw.substr(0, colon) || back->password != raw.substr(colon + 1))) {
      std::abort();
    }
  }
  return 0;
}
