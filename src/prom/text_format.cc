#include "prom/text_format.h"

#include <algorithm>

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

bool NeedsEscape(char c) { return c == '\\' || c == '"' || c == '\n'; }

void AppendEscapedLabelValue(std::string* out, std::string_view v) {
  if (std::none_of(v.begin(), v.end(), NeedsEscape)) {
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

// `lead`, the value and the line's end, in one append: this runs once per sample.
void AppendValueLine(std::string* out, std::string_view lead, double value) {
  char line[8 + kMaxNumberText];
  lead.copy(line, lead.size());
  size_t n = lead.size() + FormatSampleValue(line + lead.size(), value);
  line[n++] = '\n';
  out->append(line, n);
}

void AppendSample(std::string* out, std::string_view name, const ConstMetric& m) {
  out->append(name);
  const auto& order = m.desc->LabelOrder();
  if (!order.empty()) {
    const auto& names = m.desc->VariableLabels();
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
  AppendValueLine(out, " ", m.value);
}

// The common case of one label under the family's own descriptor: the text up
// to the label value is the same for every sample and is written in one piece.
void AppendOneLabelSample(std::string* out, std::string_view prefix, const ConstMetric& m) {
  out->append(prefix);
  AppendEscapedLabelValue(out, m.labelValues[0]);
  AppendValueLine(out, "\"} ", m.value);
}

// A size hint for the whole body, taken from each family's first sample so that
// the samples themselves are walked only once, by the encoder.
size_t EstimateSize(const Gathered& g) {
  size_t n = 0;
  for (const Family& f : g.families) {
    n += 2 * f.Name().size() + f.Help().size() + 32;
    if (f.samples.empty()) continue;
    size_t sample = f.Name().size() + 24;
    const ConstMetric& first = g.metrics[f.samples.front()];
    for (size_t k = 0; k < first.labelValues.size(); ++k) {
      sample += first.desc->VariableLabels()[k].size() + first.labelValues[k].size() + 4;
    }
    n += sample * f.samples.size();
  }
  return n;
}

// How many samples ahead the encoder asks for a sample, and for its label
// values (read from the sample, which was asked for earlier).
constexpr size_t kPrefetchSample = 12;
constexpr size_t kPrefetchLabels = 6;

}  // namespace

void EncodeText(const Gathered& g, std::string* out) {
  out->reserve(out->size() + EstimateSize(g));
  for (const Family& f : g.families) {
    out->append("# HELP ");
    out->append(f.Name());
    out->push_back(' ');
    AppendEscapedHelp(out, f.Help());
    out->append("\n# TYPE ");
    out->append(f.Name());
    out->push_back(' ');
    out->append(TypeText(f.type));
    out->push_back('\n');
    std::string prefix;
    if (f.desc->VariableLabels().size() == 1) {
      prefix = std::string(f.Name()) + "{" + f.desc->VariableLabels()[0] + "=\"";
    }
    const std::vector<uint32_t>& samples = f.samples;
    for (size_t k = 0; k < samples.size(); ++k) {
      // A family's samples lie far apart in collection order (collectors emit
      // all statistics of one device together), so each read misses the cache
      // twice: on the sample and on its label values. Asking for both some
      // samples ahead overlaps those misses and nearly halves this loop's time.
      // (Written inline: GCC drops the prefetches of a helper that does nothing
      // else.)
      if (k + kPrefetchSample < samples.size()) {
        __builtin_prefetch(&g.metrics[samples[k + kPrefetchSample]]);
      }
      if (k + kPrefetchLabels < samples.size()) {
        __builtin_prefetch(g.metrics[samples[k + kPrefetchLabels]].labelValues.data());
      }
      const ConstMetric& m = g.metrics[samples[k]];
      if (!prefix.empty() && m.desc.get() == f.desc) {
        AppendOneLabelSample(out, prefix, m);
      } else {
        AppendSample(out, f.Name(), m);
      }
    }
  }
}

}  // namespace corvane::prom
