#include "prom/compress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decompress.h"

namespace corvane::prom {
namespace {

using test::Gunzip;
using test::Unzstd;

// Bytes that do not compress, from a fixed seed.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

std::string ManyLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "node_network_receive_bytes_total{device=\"veth" + std::to_string(i) + "\"} " +
           std::to_string(i * 1000) + "\n";
  }
  return out;
}

// The output starts small and grows: an input that does not compress must
// come through whole, as must an empty one and a large exposition.
TEST(Compress, EveryInputRoundTripsInBothCodings) {
  struct Coding {
    std::string name;
    std::function<util::Result<std::string>(std::string_view)> compress;
    std::function<std::string(std::string_view)> decompress;
  };
  const std::vector<Coding> codings = {
      {"gzip", [](std::string_view d) { return GzipCompress(d); }, Gunzip},
      {"zstd", [](std::string_view d) { return ZstdCompress(d); }, Unzstd},
  };
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""},
      {"one line", "up 1\n"},
      {"exposition", ManyLines(40000)},
      {"noise", Noise(300000)},
  };
  for (const Coding& c : codings) {
    for (const auto& [name, input] : inputs) {
      const auto out = c.compress(input);
      ASSERT_TRUE(out) << c.name << " " << name << ": " << out.error().Text();
      EXPECT_FALSE(out->empty()) << c.name << " " << name;
      EXPECT_EQ(c.decompress(*out), input) << c.name << " " << name;
    }
  }
}

// An exposition is compressed as the encoder writes it, in pieces of any size:
// the bytes are those of compressing it at once.
TEST(Compress, PiecesGiveTheBytesOfTheWholeInput) {
  const std::string input = ManyLines(40000);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, input.size()}) {
    SCOPED_TRACE(piece);
    auto gzip = Compressor::Gzip();
    auto zstd = Compressor::Zstd(input.size());
    ASSERT_TRUE(gzip && zstd);
    // Byte by byte only over the first part, then the rest at once: zlib is
    // slow fed a byte at a time.
    const size_t pieced = piece == 1 ? 5000 : input.size();
    for (size_t at = 0; at < input.size();) {
      const size_t n = at < pieced ? piece : input.size() - at;
      const std::string_view next = std::string_view(input).substr(at, n);
      (*gzip)->Write(next);
      (*zstd)->Write(next);
      at += next.size();
    }
    EXPECT_EQ(*(*gzip)->Finish(), *GzipCompress(input));
    EXPECT_EQ(*(*zstd)->Finish(), *ZstdCompress(input));
  }
}

TEST(Compress, AZstdBodyOfAnotherSizeThanItsHeaderSaysFails) {
  auto zstd = Compressor::Zstd(10);
  ASSERT_TRUE(zstd);
  (*zstd)->Write("eleven byte");
  EXPECT_FALSE((*zstd)->Finish());
}

}  // namespace
}  // namespace corvane::prom
