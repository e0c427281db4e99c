/*
 * Decodes whole compressed bodies in memory; a decoding problem becomes a non-fatal test failure
 * and an empty result, so the caller's test goes on.
 */
#include "decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace corvane::test {

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept a gzip wrapper only.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char chunk[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: inflate returns Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  return rc == Z_STREAM_END ? out : "";
}

std::string Unzstd(std::string_view in) {
  const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  // The unknown and error markers are the two highest values, so one comparison catches both.
  EXPECT_LT(size, ZSTD_CONTENTSIZE_ERROR) << "no content size in the frame";
  if (size >= ZSTD_CONTENTSIZE_ERROR) return "";
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace corvane::test
