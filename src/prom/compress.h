// gzip and zstd content codings for exposition bodies. An empty input gives a
// valid empty stream, never zero bytes. Thread-safe.
#ifndef CORVANE_PROM_COMPRESS_H_
#define CORVANE_PROM_COMPRESS_H_

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::prom {

// Levels chosen by measurement on real expositions (bench/exposition_bench):
// both make bodies several times smaller at a small fraction of a scrape's cost.
inline constexpr int kGzipLevel = 1;
inline constexpr int kZstdLevel = 1;

util::Result<std::string> GzipCompress(std::string_view data, int level = kGzipLevel);
util::Result<std::string> ZstdCompress(std::string_view data, int level = kZstdLevel);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_COMPRESS_H_
