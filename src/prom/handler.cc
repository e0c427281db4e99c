/*
 * Turns gathered metrics into an HTTP answer. Gathering errors are dealt with first, then the body
 * is encoded in the negotiated format, and only the finished body is compressed. The content type
 * is therefore settled before the content coding, and does not depend on it.
 */
#include "prom/handler.h"

#include "prom/compress.h"
#include "prom/negotiate.h"
#include "prom/proto_format.h"
#include "prom/text_format.h"

namespace corvane::prom {
namespace {

// There is no default case: a format added to the enum without a case here would yield an empty
// body.
std::string Encode(const Gathered& g, Format format) {
  std::string body;
  switch (format) {
    case Format::kText:
      EncodeText(g, &body);
      break;
    case Format::kProtoDelimited:
      EncodeProto(g, ProtoEncoding::kDelimited, &body);
      break;
    case Format::kProtoText:
      EncodeProto(g, ProtoEncoding::kText, &body);
      break;
    case Format::kProtoCompactText:
      EncodeProto(g, ProtoEncoding::kCompactText, &body);
      break;
  }
  return body;
}

}  // namespace

util::HttpAnswer ServeMetrics(const Registry& registry, const ExpositionRequest& request) {
  // The gathered temporary lives until the call returns, so passing it by reference is sound.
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
  answer.body = Encode(gathered, format.format);

  const Encoding encoding = NegotiateEncoding(request.acceptEncoding);
  if (encoding == Encoding::kIdentity) return answer;
  auto compressed =
      encoding == Encoding::kGzip ? GzipCompress(answer.body) : ZstdCompress(answer.body);
  // A body that cannot be compressed goes out as it is rather than not at all.
  if (!compressed) return answer;
  answer.body = std::move(*compressed);
  // Added only once compression has succeeded, so the header never labels a plain body as
  // compressed.
  answer.headers.emplace_back("Content-Encoding", encoding == Encoding::kGzip ? "gzip" : "zstd");
  return answer;
}

}  // namespace corvane::prom
