#include "prom/handler.h"

#include <optional>
#include <span>
#include <utility>

#include "prom/compress.h"
#include "prom/negotiate.h"
#include "prom/proto_format.h"
#include "prom/text_format.h"

namespace corvane::prom {
namespace {

// Uncompressed answers of this many samples or more (about 200 KB of text) are
// encoded as they are sent, so that the body is never held whole beside the
// samples: at 2000 devices it is 3.7 MB.
constexpr size_t kStreamFromSamples = 4096;
// What a piece of such a body holds, at least (whole families, the last one
// ending past it).
constexpr size_t kPieceBytes = 64 * 1024;

void Encode(const Gathered& g, std::span<const Family> families, Format format, BodySink& out) {
  switch (format) {
    case Format::kText:
      EncodeText(g, families, out);
      break;
    case Format::kProtoDelimited:
      EncodeProto(g, families, ProtoEncoding::kDelimited, out);
      break;
    case Format::kProtoText:
      EncodeProto(g, families, ProtoEncoding::kText, out);
      break;
    case Format::kProtoCompactText:
      EncodeProto(g, families, ProtoEncoding::kCompactText, out);
      break;
  }
}

std::string Encode(const Gathered& g, Format format) {
  std::string body;
  if (format == Format::kText) {
    EncodeText(g, &body);  // with room reserved for the whole body
  } else {
    StringSink sink(&body);
    Encode(g, g.families, format, sink);
  }
  return body;
}

// zstd writes the body's size in its frame header: the body is counted first,
// by encoding it without keeping it.
util::Result<std::unique_ptr<Compressor>> NewCompressor(const Gathered& g, Format format,
                                                        Encoding encoding) {
  if (encoding == Encoding::kGzip) return Compressor::Gzip();
  CountingSink counter;
  Encode(g, g.families, format, counter);
  return Compressor::Zstd(counter.Size());
}

// The body encoded straight into the compressor, so that the uncompressed
// body never exists whole.
util::Result<std::string> EncodeCompressed(const Gathered& g, Format format, Encoding encoding) {
  auto compressor = NewCompressor(g, format, encoding);
  if (!compressor) return compressor.error();
  Encode(g, g.families, format, **compressor);
  return (*compressor)->Finish();
}

// An uncompressed body encoded a few families at a time as the answer is
// written; it keeps what it is encoded from. Its size is counted up front, by
// encoding it once without keeping it, for the Content-Length.
class GatheredBody final : public util::BodySource {
 public:
  GatheredBody(std::shared_ptr<const Gathered> gathered, Format format)
      : g_(std::move(gathered)), format_(format) {
    CountingSink counter;
    Encode(*g_, g_->families, format_, counter);
    size_ = counter.Size();
  }

  size_t Size() const override { return size_; }

  void Next(std::string* piece) override {
    piece->clear();
    StringSink sink(piece);
    const std::span<const Family> families = g_->families;
    while (next_ < families.size() && piece->size() < kPieceBytes) {
      Encode(*g_, families.subspan(next_++, 1), format_, sink);
    }
  }

 private:
  const std::shared_ptr<const Gathered> g_;
  const Format format_;
  size_t size_ = 0;
  size_t next_ = 0;  // the first family not yet encoded
};

}  // namespace

ScrapeAnswers::ScrapeAnswers(Gathered gathered)
    : gathered_(std::make_shared<const Gathered>(std::move(gathered))) {}

util::HttpAnswer ScrapeAnswers::Answer(const ExpositionRequest& request, bool alone) {
  const Gathered& g = *gathered_;
  if (!g.errors.empty()) {
    return util::PlainTextAnswer(
        500, "An error has occurred while serving metrics:\n\n" + JoinErrors(g.errors));
  }
  const NegotiatedFormat format = NegotiateFormat(request.accept);
  const Encoding encoding = NegotiateEncoding(request.acceptEncoding);
  std::string contentType = format.ContentType();
  if (!alone) {
    for (const Made& m : made_) {
      if (m.contentType == contentType && m.encoding == encoding) return m.answer;
    }
  }
  util::HttpAnswer answer;
  answer.headers.emplace_back("Content-Type", contentType);
  std::optional<std::string> body;
  if (encoding != Encoding::kIdentity) {
    if (auto compressed = EncodeCompressed(g, format.format, encoding)) {
      body = std::move(*compressed);
      answer.headers.emplace_back("Content-Encoding",
                                  encoding == Encoding::kGzip ? "gzip" : "zstd");
    }
  }
  // A body that cannot be compressed goes out as it is rather than not at all.
  if (!body && alone && g.samples.Size() >= kStreamFromSamples) {
    answer.source = std::make_shared<GatheredBody>(gathered_, format.format);
    return answer;
  }
  if (!body) body = Encode(g, format.format);
  if (alone) {
    answer.body = std::move(*body);
    return answer;
  }
  answer.shared = std::make_shared<const std::string>(std::move(*body));
  made_.push_back({std::move(contentType), encoding, answer});
  return answer;
}

util::HttpAnswer AnswerGathered(Gathered gathered, const ExpositionRequest& request) {
  return ScrapeAnswers(std::move(gathered)).Answer(request, /*alone=*/true);
}

}  // namespace corvane::prom
