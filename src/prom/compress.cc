#include "prom/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace corvane::prom {
namespace {

// Exposition text compresses to a tenth of its size or less. Starting the
// output there, rather than at the codec's worst-case bound, spares writing
// (and faulting in) megabytes that a large scrape never uses; output that
// needs more doubles the buffer.
size_t InitialOutputSize(size_t inputSize) { return inputSize / 8 + 4096; }

void DoubleBuffer(std::string* out) { out->resize(out->size() * 2); }

// zlib counts in uInt: a longer span is handed over in pieces.
uInt Span(size_t n) {
  return static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
}

}  // namespace

util::Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return util::Error("gzip: cannot initialise the compressor");
  }
  std::string out(InitialOutputSize(data.size()), '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = Span(out.size());
  size_t offered = 0;  // input handed to zlib so far
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && offered < data.size()) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offered));
      zs.avail_in = Span(data.size() - offered);
      offered += zs.avail_in;
    }
    if (zs.avail_out == 0) {
      const size_t used = zs.total_out;
      DoubleBuffer(&out);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = Span(out.size() - used);
    }
    rc = deflate(&zs, offered == data.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR with the output full only asks for more room.
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return util::Error("gzip: compression failed");
  return out;
}

util::Result<std::string> ZstdCompress(std::string_view data, int level) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return util::Error("zstd: cannot create the compressor");
  // The pledged size puts the content size in the frame header.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), data.size()))) {
    return util::Error("zstd: cannot set up the compressor");
  }
  std::string out(InitialOutputSize(data.size()), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  size_t unflushed = 0;
  do {
    if (sink.pos == sink.size) {
      DoubleBuffer(&out);
      sink.dst = out.data();
      sink.size = out.size();
    }
    unflushed = ZSTD_compressStream2(cctx.get(), &sink, &in, ZSTD_e_end);
    if (ZSTD_isError(unflushed)) {
      return util::Error(std::string("zstd: ") + ZSTD_getErrorName(unflushed));
    }
  } while (unflushed != 0);
  out.resize(sink.pos);
  return out;
}

}  // namespace corvane::prom
