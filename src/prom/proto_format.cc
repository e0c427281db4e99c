/*
 * Builds a protobuf message for each gathered family and hands the sink one encoded family per
 * write. The overloads narrow step by step: the string one wraps its target in a sink, the next
 * passes all of g.families, and the span one does the encoding after FillFamily has copied the
 * family's samples into the message.
 */
#include "prom/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "metrics.pb.h"
#include "prom/value_type.h"

namespace corvane::prom {
namespace {

namespace dto = io::prometheus::client;

// FillFamily casts protoType straight to the generated enum, so a differing number must stop the
// build here.
static_assert(TypeNames(ValueType::kCounter).protoType == dto::COUNTER);
static_assert(TypeNames(ValueType::kGauge).protoType == dto::GAUGE);
static_assert(TypeNames(ValueType::kUntyped).protoType == dto::UNTYPED);

void FillFamily(const Gathered& g, const Family& f, dto::MetricFamily* mf) {
  mf->set_name(std::string(f.Name()));
  mf->set_help(std::string(f.Help()));
  mf->set_type(static_cast<dto::MetricType>(TypeNames(f.type).protoType));
  for (uint32_t i : f.samples) {
    const ConstMetric& m = g.samples[i];
    const Desc& desc = g.samples.DescOf(m);
    const std::span<const std::string_view> values = g.samples.LabelValues(m);
    dto::Metric* pm = mf->add_metric();
    // Each k is a position in both the names and the values, so the pairs stay matched whatever
    // order they are written in.
    for (uint32_t k : desc.LabelOrder()) {
      dto::LabelPair* lp = pm->add_label();
      lp->set_name(desc.VariableLabels()[k]);
      lp->set_value(std::string(values[k]));
    }
    switch (m.type) {
      case ValueType::kCounter:
        pm->mutable_counter()->set_value(m.value);
        break;
      case ValueType::kGauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case ValueType::kUntyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
    }
  }
}

}  // namespace

void EncodeProto(const Gathered& g, std::span<const Family> families, ProtoEncoding encoding,
                 BodySink& out) {
  std::string piece;  // one family
  for (const Family& f : families) {
    dto::MetricFamily mf;
    FillFamily(g, f, &mf);
    piece.clear();
    switch (encoding) {
      // This scope ends before the write below: destroying the coded stream gives back the unused
      // tail of its buffer, which trims piece to the bytes really written.
      case ProtoEncoding::kDelimited: {
        google::protobuf::io::StringOutputStream stream(&piece);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // ByteSizeLong must run first, as it also caches the sizes that SerializeWithCachedSizes
        // relies on.
        coded.WriteVarint32(static_cast<uint32_t>(mf.ByteSizeLong()));
        mf.SerializeWithCachedSizes(&coded);
        break;
      }
      case ProtoEncoding::kText:
        piece = mf.DebugString();
        piece.push_back('\n');
        break;
      case ProtoEncoding::kCompactText:
        piece = mf.ShortDebugString();
        piece.push_back('\n');
        break;
    }
    out.Write(piece);
  }
}

void EncodeProto(const Gathered& g, ProtoEncoding encoding, BodySink& out) {
  EncodeProto(g, g.families, encoding, out);
}

void EncodeProto(const Gathered& g, ProtoEncoding encoding, std::string* out) {
  StringSink sink(out);
  EncodeProto(g, encoding, sink);
}

}  // namespace corvane::prom
