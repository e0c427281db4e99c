// The value types of a sample and the names each layer gives them, written
// once so that the encoders and the error texts cannot disagree: the word of
// the text format's "# TYPE" line (also the field name in a sample's debug
// form), the capitalised name in gathering's type-mismatch error, and the
// io.prometheus.client.MetricType number the protobuf format writes
// (proto_format.cc checks the numbers against the generated enum).
//
// Constant data and pure functions, thread-safe.
#ifndef CORVANE_PROM_VALUE_TYPE_H_
#define CORVANE_PROM_VALUE_TYPE_H_

#include <cstdint>
#include <string_view>

namespace corvane::prom {

enum class ValueType : uint8_t { kCounter, kGauge, kUntyped };

struct ValueTypeNames {
  std::string_view text;   // "counter"
  std::string_view title;  // "Counter"
  int protoType;           // io.prometheus.client.COUNTER
};

// The names of `t`; a value outside the enum is named as untyped.
constexpr ValueTypeNames TypeNames(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return {"counter", "Counter", 0};
    case ValueType::kGauge:
      return {"gauge", "Gauge", 1};
    case ValueType::kUntyped:
      break;
  }
  return {"untyped", "Untyped", 3};
}

}  // namespace corvane::prom

#endif  // CORVANE_PROM_VALUE_TYPE_H_
