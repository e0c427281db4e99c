// Decoders for the content codings, for tests that check compressed bodies.
// Input that is not one whole stream records a test failure and gives "".
// Thread-safe: the decoders share no state.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_DECOMPRESS_H_
#define CORVANE_TESTS_SUPPORT_COMMON_DECOMPRESS_H_

#include <string>
#include <string_view>

namespace corvane::test {

// The decoded text of a gzip stream.
std::string Gunzip(std::string_view in);

// The decoded text of a zstd frame that records its content size.
std::string Unzstd(std::string_view in);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_DECOMPRESS_H_
