#include "prom/text_format.h"

#include "prom/number_format.h"

namespace corvane::prom {
namespace {

std::string_view TypeText(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "counter";
    case ValueType::kGauge:
      return "gauge";
    case ValueType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

void AppendEscapedHelp(std::string* out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendEscapedLabelValue(std::string* out, std::string_view v) {
  if (v.find_first_of("\\\"\n") == std::string_view::npos) {
    out->append(v);
    return;
  }
  for (char c : v) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendSample(std::string* out, std::string_view name, const ConstMetric& m) {
  out->append(name);
  const auto& order = m.desc->labelOrder();
  if (!order.empty()) {
    const auto& names = m.desc->variableLabels();
    char sep = '{';
    for (uint32_t i : order) {
      out->push_back(sep);
      sep = ',';
      out->append(names[i]);
      out->append("=\"");
      AppendEscapedLabelValue(out, m.labelValues[i]);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  AppendSampleValue(out, m.value);
  out->push_back('\n');
}

// The common case of one label under the family's own descriptor: the text up
// to the label value is the same for every sample and is written in one piece.
void AppendOneLabelSample(std::string* out, std::string_view prefix, const ConstMetric& m) {
  out->append(prefix);
  AppendEscapedLabelValue(out, m.labelValues[0]);
  out->append("\"} ");
  AppendSampleValue(out, m.value);
  out->push_back('\n');
}

size_t EstimateSize(const Gathered& g) {
  size_t n = 0;
  for (const Family& f : g.families) {
    n += 2 * f.name().size() + f.help().size() + 32;
    for (uint32_t i : f.samples) {
      const ConstMetric& m = g.metrics[i];
      n += f.name().size() + 24;
      for (size_t k = 0; k < m.labelValues.size(); ++k) {
        n += m.desc->variableLabels()[k].size() + m.labelValues[k].size() + 4;
      }
    }
  }
  return n;
}

}  // namespace

void EncodeText(const Gathered& g, std::string* out) {
  out->reserve(out->size() + EstimateSize(g));
  for (const Family& f : g.families) {
    out->append("# HELP ");
    out->append(f.name());
    out->push_back(' ');
    AppendEscapedHelp(out, f.help());
    out->append("\n# TYPE ");
    out->append(f.name());
    out->push_back(' ');
    out->append(TypeText(f.type));
    out->push_back('\n');
    std::string prefix;
    if (f.desc->variableLabels().size() == 1) {
      prefix = std::string(f.name()) + "{" + f.desc->variableLabels()[0] + "=\"";
    }
    for (uint32_t i : f.samples) {
      const ConstMetric& m = g.metrics[i];
      if (!prefix.empty() && m.desc.get() == f.desc) {
        AppendOneLabelSample(out, prefix, m);
      } else {
        AppendSample(out, f.name(), m);
      }
    }
  }
}

}  // namespace corvane::prom
