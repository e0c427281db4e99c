// The protocol-buffer exposition: io.prometheus.client.MetricFamily messages,
// either length-delimited (a varint length before each family), or in the
// protobuf text format (one message after another, each followed by a line
// end) or its compact one-line form. Thread-safe.
#ifndef CORVANE_PROM_PROTO_FORMAT_H_
#define CORVANE_PROM_PROTO_FORMAT_H_

#include <span>
#include <string>

#include "prom/body_sink.h"
#include "prom/gather.h"

namespace corvane::prom {

enum class ProtoEncoding { kDelimited, kText, kCompactText };

// Writes the exposition of `g` into `out` in the given encoding, one family at
// a time.
void EncodeProto(const Gathered& g, ProtoEncoding encoding, BodySink& out);

// The same for some of its families only (a part of g.families).
void EncodeProto(const Gathered& g, std::span<const Family> families, ProtoEncoding encoding,
                 BodySink& out);

// Appends the exposition of `g` to *out in the given encoding.
void EncodeProto(const Gathered& g, ProtoEncoding encoding, std::string* out);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_PROTO_FORMAT_H_
