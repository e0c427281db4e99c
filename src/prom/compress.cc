#include "prom/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace corvane::prom {
namespace {

// Exposition text compresses to a tenth of its size or less. The output starts
// there, rather than at the codec's worst-case bound, which spares writing
// (and faulting in) megabytes that a large scrape never uses; output that
// needs more doubles the buffer.
size_t InitialOutputSize(size_t inputSize) { return inputSize / 8 + 4096; }
// The first output buffer of a body whose size is not known beforehand.
constexpr size_t kUnknownSizeOutput = 64 * 1024;

// zlib counts in uInt: a longer span is handed over in pieces.
uInt Span(size_t n) {
  return static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
}

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() = default;
  ~GzipCompressor() override {
    if (ready_) deflateEnd(&zs_);
  }
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  bool Init(int level, size_t outputSize) {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    ready_ = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    out_.resize(outputSize);
    return ready_;
  }

  void Write(std::string_view piece) override {
    while (ok_ && !piece.empty()) {
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs_.avail_in = Span(piece.size());
      const size_t offered = zs_.avail_in;
      while (ok_ && zs_.avail_in != 0) Deflate(Z_NO_FLUSH);
      piece.remove_prefix(offered);
    }
  }

  util::Result<std::string> Finish() override {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    int rc = Z_OK;
    while (ok_ && rc != Z_STREAM_END) rc = Deflate(Z_FINISH);
    if (!ok_) return util::Error("gzip: compression failed");
    out_.resize(zs_.total_out);
    return std::move(out_);
  }

 private:
  // One deflate call with room in the output; Z_BUF_ERROR with the output full
  // only asks for more room.
  int Deflate(int flush) {
    if (zs_.total_out == out_.size()) out_.resize(out_.size() * 2);
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + zs_.total_out);
    zs_.avail_out = Span(out_.size() - zs_.total_out);
    const int rc = deflate(&zs_, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs_.avail_out == 0)) {
      ok_ = false;
    }
    return rc;
  }

  z_stream zs_{};
  bool ready_ = false;
  bool ok_ = true;
  std::string out_;
};

class ZstdCompressor final : public Compressor {
 public:
  ZstdCompressor() = default;
  ~ZstdCompressor() override { ZSTD_freeCCtx(cctx_); }
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  std::optional<util::Error> Init(size_t bodySize, int level) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return util::Error("zstd: cannot create the compressor");
    // The pledged size puts the content size in the frame header.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx_, bodySize))) {
      return util::Error("zstd: cannot set up the compressor");
    }
    out_.resize(InitialOutputSize(bodySize));
    return std::nullopt;
  }

  void Write(std::string_view piece) override {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (!failure_ && in.pos < in.size) Compress(in, ZSTD_e_continue);
  }

  util::Result<std::string> Finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    size_t unflushed = 1;
    while (!failure_ && unflushed != 0) unflushed = Compress(in, ZSTD_e_end);
    if (failure_) return *failure_;
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  size_t Compress(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    if (used_ == out_.size()) out_.resize(out_.size() * 2);
    ZSTD_outBuffer sink{out_.data(), out_.size(), used_};
    const size_t rc = ZSTD_compressStream2(cctx_, &sink, &in, directive);
    used_ = sink.pos;
    if (ZSTD_isError(rc)) failure_ = util::Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
    return rc;
  }

  ZSTD_CCtx* cctx_ = nullptr;
  std::string out_;
  size_t used_ = 0;
  std::optional<util::Error> failure_;
};

util::Result<std::string> CompressAll(util::Result<std::unique_ptr<Compressor>> compressor,
                                      std::string_view data) {
  if (!compressor) return compressor.error();
  (*compressor)->Write(data);
  return (*compressor)->Finish();
}

util::Result<std::unique_ptr<Compressor>> NewGzip(int level, size_t outputSize) {
  auto c = std::make_unique<GzipCompressor>();
  if (!c->Init(level, outputSize)) return util::Error("gzip: cannot initialise the compressor");
  return std::unique_ptr<Compressor>(std::move(c));
}

}  // namespace

util::Result<std::unique_ptr<Compressor>> Compressor::Gzip(int level) {
  return NewGzip(level, kUnknownSizeOutput);
}

util::Result<std::unique_ptr<Compressor>> Compressor::Zstd(size_t bodySize, int level) {
  auto c = std::make_unique<ZstdCompressor>();
  if (auto failed = c->Init(bodySize, level)) return *failed;
  return std::unique_ptr<Compressor>(std::move(c));
}

util::Result<std::string> GzipCompress(std::string_view data, int level) {
  return CompressAll(NewGzip(level, InitialOutputSize(data.size())), data);
}

util::Result<std::string> ZstdCompress(std::string_view data, int level) {
  return CompressAll(Compressor::Zstd(data.size(), level), data);
}

}  // namespace corvane::prom
