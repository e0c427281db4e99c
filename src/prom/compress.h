// gzip and zstd content codings for exposition bodies, compressed at once or
// written in pieces (BodySink) as they are encoded. Both ways give the same
// bytes for the same body. An empty input gives a valid empty stream, never
// zero bytes. Thread-safe; a Compressor belongs to one thread.
#ifndef CORVANE_PROM_COMPRESS_H_
#define CORVANE_PROM_COMPRESS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "prom/body_sink.h"
#include "util/result.h"

namespace corvane::prom {

// Levels chosen by measurement on real expositions (bench/exposition_bench):
// both make bodies several times smaller at a small fraction of a scrape's cost.
inline constexpr int kGzipLevel = 1;
inline constexpr int kZstdLevel = 1;

// A body written in pieces, compressed as they come.
class Compressor : public BodySink {
 public:
  // A gzip stream.
  static util::Result<std::unique_ptr<Compressor>> Gzip(int level = kGzipLevel);
  // A zstd frame for a body of exactly `bodySize` bytes, which its header
  // states.
  static util::Result<std::unique_ptr<Compressor>> Zstd(size_t bodySize, int level = kZstdLevel);

  // Ends the stream and gives the compressed body; fails when the compression
  // failed at any point, or (zstd) the body written was not of the size given.
  virtual util::Result<std::string> Finish() = 0;
};

util::Result<std::string> GzipCompress(std::string_view data, int level = kGzipLevel);
util::Result<std::string> ZstdCompress(std::string_view data, int level = kZstdLevel);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_COMPRESS_H_
