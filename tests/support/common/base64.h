// Base64: standard base64 with padding, by OpenSSL, for building Authorization
// headers in tests and fuzz targets. Header-only, so that a fuzz target can
// use it without the test libraries; the user links OpenSSL's libcrypto.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_BASE64_H_
#define CORVANE_TESTS_SUPPORT_COMMON_BASE64_H_

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace corvane::test {

inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_BASE64_H_
