#include "prom/registry.h"

#include <algorithm>
#include <unordered_map>

#include "prom/number_format.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::prom {
namespace {

std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "Counter";
    case ValueType::kGauge:
      return "Gauge";
    case ValueType::kUntyped:
      return "Untyped";
  }
  return "Untyped";
}

std::string_view TypeField(ValueType t) {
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

// The first failure of a sample checked on its own and against its family (when it
// has one yet): a failed sample or descriptor, a label count, the help and type.
std::optional<util::Error> CheckSample(const ConstMetric& m, const Family* family) {
  const Desc& desc = *m.desc;
  const util::Error* failure = m.error ? &*m.error : desc.error() ? &*desc.error() : nullptr;
  if (failure) {
    return util::Error(fmt::format("error collecting metric {}: {}", desc.String(), *failure));
  }
  if (m.labelValues.size() != desc.VariableLabels().size()) {
    return util::Error(fmt::format(
        "error collecting metric {}: inconsistent label cardinality: expected {} label values "
        "but got {}",
        desc.String(), desc.VariableLabels().size(), m.labelValues.size()));
  }
  if (family != nullptr) {
    // Samples of the family's own descriptor share its help text.
    if (family->desc != &desc && family->Help() != desc.Help()) {
      return util::Error(fmt::format("collected metric {} {} has help {} but should have {}",
                                     desc.FqName(), MetricDebugString(m), util::Quote(desc.Help()),
                                     util::Quote(family->Help())));
    }
    if (family->type != m.type) {
      const std::string_view article = family->type == ValueType::kUntyped ? "" : "a ";
      return util::Error(fmt::format("collected metric {} {} should be {}{}", desc.FqName(),
                                     MetricDebugString(m), article, TypeName(family->type)));
    }
  }
  return std::nullopt;
}

// Label names were validated with the descriptor; the values are checked here.
std::optional<util::Error> CheckLabelValues(const ConstMetric& m) {
  const Desc& desc = *m.desc;
  for (uint32_t i : desc.LabelOrder()) {
    if (!util::ValidUtf8(m.labelValues[i])) {
      return util::Error(fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          util::Quote(desc.FqName()), MetricDebugString(m), util::Quote(desc.VariableLabels()[i]),
          util::Quote(m.labelValues[i])));
    }
  }
  return std::nullopt;
}

// Go-style ordering of samples within a family: fewer labels first, then the
// label values in label-name order.
bool LabelValuesLess(const ConstMetric& a, const ConstMetric& b) {
  const size_t n = a.labelValues.size();
  if (n != b.labelValues.size()) return n < b.labelValues.size();
  const auto& orderA = a.desc->LabelOrder();
  const auto& orderB = b.desc->LabelOrder();
  for (size_t k = 0; k < n; ++k) {
    const std::string& va = a.labelValues[orderA[k]];
    const std::string& vb = b.labelValues[orderB[k]];
    if (va != vb) return va < vb;
  }
  return false;
}

bool SameLabelValues(const ConstMetric& a, const ConstMetric& b) {
  const size_t n = a.labelValues.size();
  if (n != b.labelValues.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (a.labelValues[a.desc->LabelOrder()[k]] != b.labelValues[b.desc->LabelOrder()[k]]) {
      return false;
    }
  }
  return true;
}

bool SameLabelNames(const ConstMetric& a, const ConstMetric& b) {
  if (a.desc == b.desc) return true;
  const auto& na = a.desc->VariableLabels();
  const auto& nb = b.desc->VariableLabels();
  for (size_t k = 0; k < na.size(); ++k) {
    if (na[a.desc->LabelOrder()[k]] != nb[b.desc->LabelOrder()[k]]) return false;
  }
  return true;
}

struct IndexedError {
  uint32_t sample;
  util::Error error;
};

// Families of one-label samples usually list the same devices in the same
// order (a collector emits every statistic of a device together), so the order
// found for one family is kept and reused when the next lists the same values.
struct SortMemo {
  std::vector<std::string_view> keys;
  std::vector<uint32_t> order;  // positions into keys, sorted
  bool distinct = false;        // no key appears twice
};

// Stable sort of a family whose samples each have exactly one label. Returns
// true when no two samples share a label value, so none can be a duplicate.
bool SortSingleLabel(const std::vector<ConstMetric>& metrics, std::vector<uint32_t>* samples,
                     SortMemo* memo) {
  const size_t n = samples->size();
  bool same = memo->keys.size() == n;
  for (size_t i = 0; i < n && same; ++i)
    same = memo->keys[i] == metrics[(*samples)[i]].labelValues[0];
  if (!same) {
    memo->keys.resize(n);
    for (size_t i = 0; i < n; ++i) memo->keys[i] = metrics[(*samples)[i]].labelValues[0];
    memo->order.resize(n);
    for (uint32_t i = 0; i < n; ++i) memo->order[i] = i;
    const auto& keys = memo->keys;
    std::sort(memo->order.begin(), memo->order.end(), [&](uint32_t a, uint32_t b) {
      return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    memo->distinct =
        std::adjacent_find(memo->order.begin(), memo->order.end(), [&](uint32_t a, uint32_t b) {
          return keys[a] == keys[b];
        }) == memo->order.end();
  }
  std::vector<uint32_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = (*samples)[memo->order[i]];
  *samples = std::move(sorted);
  return memo->distinct;
}

// Sorts a family's samples and drops every sample that repeats an earlier one
// (same label names and values), recording an error for it.
void SortAndDeduplicate(const std::vector<ConstMetric>& metrics, Family* family, SortMemo* memo,
                        std::vector<IndexedError>* errors) {
  auto& s = family->samples;
  const auto less = [&](uint32_t a, uint32_t b) { return LabelValuesLess(metrics[a], metrics[b]); };
  const bool singleLabel = std::all_of(
      s.begin(), s.end(), [&](uint32_t i) { return metrics[i].labelValues.size() == 1; });
  if (singleLabel) {
    if (SortSingleLabel(metrics, &s, memo)) return;
  } else if (!std::is_sorted(s.begin(), s.end(), less)) {
    std::stable_sort(s.begin(), s.end(), less);
  }
  std::vector<uint32_t> kept;
  kept.reserve(s.size());
  size_t runStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const ConstMetric& m = metrics[s[i]];
    if (i > 0 && !SameLabelValues(metrics[s[i - 1]], m)) runStart = kept.size();
    bool duplicate = false;
    // Within a run of equal label values (normally of length one) compare names too.
    for (size_t k = runStart; k < kept.size() && !duplicate; ++k) {
      duplicate = SameLabelNames(metrics[kept[k]], m);
    }
    if (duplicate) {
      errors->push_back(
          {s[i], util::Error(fmt::format("collected metric {} {{ {}}} was collected before with "
                                         "the same name and label values",
                                         util::Quote(m.desc->FqName()), MetricDebugString(m)))});
    } else {
      kept.push_back(s[i]);
    }
  }
  s = std::move(kept);
}

}  // namespace

std::string MetricDebugString(const ConstMetric& m) {
  std::string out;
  const auto& names = m.desc->VariableLabels();
  const auto& order = m.desc->LabelOrder();
  for (size_t k = 0; k < order.size() && order[k] < m.labelValues.size(); ++k) {
    out.append("label:{name:");
    util::AppendQuoted(&out, names[order[k]]);
    out.append(" value:");
    util::AppendQuoted(&out, m.labelValues[order[k]]);
    out.append("} ");
  }
  out.append(TypeField(m.type));
  out.append(":{value:");
  AppendShortestDouble(&out, m.value);
  out.append("}");
  return out;
}

std::string JoinErrors(const std::vector<util::Error>& errors) {
  if (errors.size() == 1) return errors.front().Text();
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const util::Error& e : errors) {
    out.append("\n* ");
    out.append(e.Text());
  }
  return out;
}

void Registry::Register(Metric* collector) { collectors_.push_back(collector); }

Gathered Registry::Gather() const {
  MetricSink sink;
  // A little over the last count, so that a few new samples do not double it.
  const size_t expected = lastSampleCount_.load(std::memory_order_relaxed);
  sink.Metrics().reserve(expected + expected / 16);
  for (Metric* c : collectors_) c->Collect(sink);
  lastSampleCount_.store(sink.Metrics().size(), std::memory_order_relaxed);
  return Organize(std::move(sink.Metrics()));
}

Gathered Organize(std::vector<ConstMetric> metrics) {
  Gathered g;
  g.metrics = std::move(metrics);
  std::vector<IndexedError> errors;
  // Families by name, and by descriptor so that most samples find theirs
  // without hashing a name: collectors emit every statistic of one device
  // together, so consecutive samples seldom share a family.
  std::unordered_map<std::string_view, uint32_t> byName;
  std::unordered_map<const Desc*, uint32_t> byDesc;
  for (uint32_t i = 0; i < g.metrics.size(); ++i) {
    const ConstMetric& m = g.metrics[i];
    Family* family = nullptr;
    const auto known = byDesc.find(m.desc.get());
    if (known != byDesc.end()) {
      family = &g.families[known->second];
    } else if (auto it = byName.find(m.desc->FqName()); it != byName.end()) {
      family = &g.families[it->second];
    }
    if (auto err = CheckSample(m, family)) {
      errors.push_back({i, std::move(*err)});
      continue;
    }
    if (family == nullptr) {
      // The family takes its help and type from its first sample, even one that the
      // label check below then drops.
      byName.emplace(m.desc->FqName(), static_cast<uint32_t>(g.families.size()));
      g.families.push_back(Family{m.desc.get(), m.type, {}});
      family = &g.families.back();
    }
    if (auto err = CheckLabelValues(m)) {
      errors.push_back({i, std::move(*err)});
      continue;
    }
    if (known == byDesc.end()) {
      byDesc.emplace(m.desc.get(), static_cast<uint32_t>(family - g.families.data()));
    }
    family->samples.push_back(i);
  }
  SortMemo memo;
  for (Family& f : g.families) SortAndDeduplicate(g.metrics, &f, &memo, &errors);
  std::erase_if(g.families, [](const Family& f) { return f.samples.empty(); });
  std::sort(g.families.begin(), g.families.end(),
            [](const Family& a, const Family& b) { return a.Name() < b.Name(); });
  std::stable_sort(errors.begin(), errors.end(), [](const IndexedError& a, const IndexedError& b) {
    return a.sample < b.sample;
  });
  for (IndexedError& e : errors) g.errors.push_back(std::move(e.error));
  return g;
}

}  // namespace corvane::prom
