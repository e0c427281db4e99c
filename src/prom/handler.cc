#include "prom/handler.h"

#include "prom/compress.h"
#include "prom/negotiate.h"
#include "prom/proto_format.h"
#include "prom/text_format.h"

namespace corvane::prom {
namespace {

void Encode(const Gathered& g, Format format, BodySink& out) {
  switch (format) {
    case Format::kText:
      EncodeText(g, out);
      break;
    case Format::kProtoDelimited:
      EncodeProto(g, ProtoEncoding::kDelimited, out);
      break;
    case Format::kProtoText:
      EncodeProto(g, ProtoEncoding::kText, out);
      break;
    case Format::kProtoCompactText:
      EncodeProto(g, ProtoEncoding::kCompactText, out);
      break;
  }
}

std::string Encode(const Gathered& g, Format format) {
  std::string body;
  if (format == Format::kText) {
    EncodeText(g, &body);  // with room reserved for the whole body
  } else {
    StringSink sink(&body);
    Encode(g, format, sink);
  }
  return body;
}

// zstd writes the body's size in its frame header: the body is counted first,
// by encoding it without keeping it.
util::Result<std::unique_ptr<Compressor>> NewCompressor(const Gathered& g, Format format,
                                                        Encoding encoding) {
  if (encoding == Encoding::kGzip) return Compressor::Gzip();
  CountingSink counter;
  Encode(g, format, counter);
  return Compressor::Zstd(counter.Size());
}

// The body encoded straight into the compressor, so that the uncompressed
// body never exists whole.
util::Result<std::string> EncodeCompressed(const Gathered& g, Format format, Encoding encoding) {
  auto compressor = NewCompressor(g, format, encoding);
  if (!compressor) return compressor.error();
  Encode(g, format, **compressor);
  return (*compressor)->Finish();
}

}  // namespace

util::HttpAnswer ServeMetrics(const Registry& registry, const ExpositionRequest& request) {
  return AnswerGathered(registry.Gather(), request);
}

util::HttpAnswer AnswerGathered(const Gathered& gathered, const ExpositionRequest& request) {
  if (!gathered.errors.empty()) {
    return util::PlainTextAnswer(
        500, "An error has occurred while serving metrics:\n\n" + JoinErrors(gathered.errors));
  }
  const NegotiatedFormat format = NegotiateFormat(request.accept);
  util::HttpAnswer answer;
  answer.headers.emplace_back("Content-Type", format.ContentType());
  const Encoding encoding = NegotiateEncoding(request.acceptEncoding);
  if (encoding != Encoding::kIdentity) {
    if (auto compressed = EncodeCompressed(gathered, format.format, encoding)) {
      answer.body = std::move(*compressed);
      answer.headers.emplace_back("Content-Encoding",
                                  encoding == Encoding::kGzip ? "gzip" : "zstd");
      return answer;
    }
  }
  // A body that cannot be compressed goes out as it is rather than not at all.
  answer.body = Encode(gathered, format.format);
  return answer;
}

}  // namespace corvane::prom
