#include "prom/gather.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "prom/number_format.h"
#include "prom/value_type.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::prom {
namespace {

// The first failure of a sample checked on its own and against its family (when it
// has one yet): a failed sample or descriptor, a label count, the help and type.
std::optional<util::Error> CheckSample(const Samples& samples, const ConstMetric& m,
                                       const Family* family) {
  const Desc& desc = samples.DescOf(m);
  const util::Error* failure = m.invalid      ? &samples.ErrorOf(m)
                               : desc.error() ? &*desc.error()
                                              : nullptr;
  if (failure) {
    return util::Error(fmt::format("error collecting metric {}: {}", desc.String(), *failure));
  }
  const size_t labels = samples.LabelValues(m).size();
  if (labels != desc.VariableLabels().size()) {
    return util::Error(fmt::format(
        "error collecting metric {}: inconsistent label cardinality: expected {} label values "
        "but got {}",
        desc.String(), desc.VariableLabels().size(), labels));
  }
  if (family != nullptr) {
    // Samples of the family's own descriptor share its help text.
    if (family->desc != &desc && family->Help() != desc.Help()) {
      return util::Error(fmt::format("collected metric {} {} has help {} but should have {}",
                                     desc.FqName(), MetricDebugString(samples, m),
                                     util::Quote(desc.Help()), util::Quote(family->Help())));
    }
    if (family->type != m.type) {
      const std::string_view article = family->type == ValueType::kUntyped ? "" : "a ";
      return util::Error(fmt::format("collected metric {} {} should be {}{}", desc.FqName(),
                                     MetricDebugString(samples, m), article,
                                     TypeNames(family->type).title));
    }
  }
  return std::nullopt;
}

// Label names were validated with the descriptor; the values are checked here,
// from what their set learnt when it was stored.
std::optional<util::Error> CheckLabelValues(const Samples& samples, const ConstMetric& m) {
  if (samples.LabelsValid(m.labels)) return std::nullopt;
  const Desc& desc = samples.DescOf(m);
  const std::span<const std::string_view> values = samples.LabelValues(m);
  for (uint32_t i : desc.LabelOrder()) {
    if (!util::ValidUtf8(values[i])) {
      return util::Error(fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          util::Quote(desc.FqName()), MetricDebugString(samples, m),
          util::Quote(desc.VariableLabels()[i]), util::Quote(values[i])));
    }
  }
  return std::nullopt;
}

// Go-style ordering of samples within a family: fewer labels first, then the
// label values in label-name order.
bool LabelValuesLess(const Samples& samples, const ConstMetric& a, const ConstMetric& b) {
  const std::span<const std::string_view> va = samples.LabelValues(a);
  const std::span<const std::string_view> vb = samples.LabelValues(b);
  if (va.size() != vb.size()) return va.size() < vb.size();
  const auto& orderA = samples.DescOf(a).LabelOrder();
  const auto& orderB = samples.DescOf(b).LabelOrder();
  for (size_t k = 0; k < va.size(); ++k) {
    if (va[orderA[k]] != vb[orderB[k]]) return va[orderA[k]] < vb[orderB[k]];
  }
  return false;
}

bool SameLabelValues(const Samples& samples, const ConstMetric& a, const ConstMetric& b) {
  if (a.labels == b.labels) return true;
  const std::span<const std::string_view> va = samples.LabelValues(a);
  const std::span<const std::string_view> vb = samples.LabelValues(b);
  if (va.size() != vb.size()) return false;
  const auto& orderA = samples.DescOf(a).LabelOrder();
  const auto& orderB = samples.DescOf(b).LabelOrder();
  for (size_t k = 0; k < va.size(); ++k) {
    if (va[orderA[k]] != vb[orderB[k]]) return false;
  }
  return true;
}

bool SameLabelNames(const Samples& samples, const ConstMetric& a, const ConstMetric& b) {
  if (a.desc == b.desc) return true;
  const Desc& da = samples.DescOf(a);
  const Desc& db = samples.DescOf(b);
  const auto& na = da.VariableLabels();
  const auto& nb = db.VariableLabels();
  for (size_t k = 0; k < na.size(); ++k) {
    if (na[da.LabelOrder()[k]] != nb[db.LabelOrder()[k]]) return false;
  }
  return true;
}

struct IndexedError {
  uint32_t sample;
  util::Error error;
};

// Families of one-label samples usually list the same devices in the same
// order (a collector emits every statistic of a device together, and those
// share one stored label set), so the order found for one family is kept and
// reused when the next lists the same sets.
struct SortMemo {
  std::vector<LabelSet> keys;
  std::vector<std::string_view> values;  // of keys
  std::vector<uint32_t> order;           // positions into keys, sorted
  bool distinct = false;                 // no value appears twice
};

// The first eight bytes of a value as a number that orders as the bytes do
// (shorter values padded with zeros, which order first, as a shorter prefix
// does): most comparisons of device names end here, without memcmp.
uint64_t OrderPrefix(std::string_view v) {
  unsigned char bytes[8] = {};
  if (!v.empty()) std::memcpy(bytes, v.data(), std::min<size_t>(v.size(), 8));
  uint64_t key = 0;
  for (unsigned char b : bytes) key = (key << 8) | b;
  return key;
}

// Positions 0..n-1 of `values` in ascending order of the values, ties in
// position order.
void SortPositions(const std::vector<std::string_view>& values, std::vector<uint32_t>* order) {
  const size_t n = values.size();
  order->resize(n);
  for (uint32_t i = 0; i < n; ++i) (*order)[i] = i;
  // Collectors mostly send devices in name order already.
  if (std::is_sorted(values.begin(), values.end())) return;
  std::vector<uint64_t> prefixes(n);
  for (size_t i = 0; i < n; ++i) prefixes[i] = OrderPrefix(values[i]);
  std::sort(order->begin(), order->end(), [&](uint32_t a, uint32_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
    return values[a] != values[b] ? values[a] < values[b] : a < b;
  });
}

// Stable sort of a family whose samples each have exactly one label. Returns
// true when no two samples share a label value, so none can be a duplicate.
bool SortSingleLabel(const Samples& samples, std::vector<uint32_t>* family, SortMemo* memo) {
  const size_t n = family->size();
  bool same = memo->keys.size() == n;
  for (size_t i = 0; i < n && same; ++i) same = memo->keys[i] == samples[(*family)[i]].labels;
  if (!same) {
    memo->keys.resize(n);
    memo->values.resize(n);
    for (size_t i = 0; i < n; ++i) {
      memo->keys[i] = samples[(*family)[i]].labels;
      memo->values[i] = samples.LabelValues(memo->keys[i])[0];
    }
    SortPositions(memo->values, &memo->order);
    const auto& values = memo->values;
    memo->distinct =
        std::adjacent_find(memo->order.begin(), memo->order.end(), [&](uint32_t a, uint32_t b) {
          return values[a] == values[b];
        }) == memo->order.end();
  }
  std::vector<uint32_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = (*family)[memo->order[i]];
  *family = std::move(sorted);
  return memo->distinct;
}

// Sorts a family's samples and drops every sample that repeats an earlier one
// (same label names and values), recording an error for it.
void SortAndDeduplicate(const Samples& samples, Family* family, SortMemo* memo,
                        std::vector<IndexedError>* errors) {
  auto& s = family->samples;
  const auto less = [&](uint32_t a, uint32_t b) {
    return LabelValuesLess(samples, samples[a], samples[b]);
  };
  const bool singleLabel = std::all_of(
      s.begin(), s.end(), [&](uint32_t i) { return samples.LabelValues(samples[i]).size() == 1; });
  if (singleLabel) {
    if (SortSingleLabel(samples, &s, memo)) return;
  } else if (!std::is_sorted(s.begin(), s.end(), less)) {
    std::stable_sort(s.begin(), s.end(), less);
  }
  std::vector<uint32_t> kept;
  kept.reserve(s.size());
  size_t runStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const ConstMetric& m = samples[s[i]];
    if (i > 0 && !SameLabelValues(samples, samples[s[i - 1]], m)) runStart = kept.size();
    bool duplicate = false;
    // Within a run of equal label values (normally of length one) compare names too.
    for (size_t k = runStart; k < kept.size() && !duplicate; ++k) {
      duplicate = SameLabelNames(samples, samples[kept[k]], m);
    }
    if (duplicate) {
      errors->push_back(
          {s[i], util::Error(fmt::format("collected metric {} {{ {}}} was collected before with "
                                         "the same name and label values",
                                         util::Quote(samples.DescOf(m).FqName()),
                                         MetricDebugString(samples, m)))});
    } else {
      kept.push_back(s[i]);
    }
  }
  s = std::move(kept);
}

}  // namespace

std::string MetricDebugString(const Samples& samples, const ConstMetric& m) {
  std::string out;
  const Desc& desc = samples.DescOf(m);
  const std::span<const std::string_view> values = samples.LabelValues(m);
  const auto& names = desc.VariableLabels();
  const auto& order = desc.LabelOrder();
  for (size_t k = 0; k < order.size() && order[k] < values.size(); ++k) {
    out.append("label:{name:");
    util::AppendQuoted(&out, names[order[k]]);
    out.append(" value:");
    util::AppendQuoted(&out, values[order[k]]);
    out.append("} ");
  }
  out.append(TypeNames(m.type).text);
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

constexpr uint32_t kNoFamily = UINT32_MAX;

Gathered Organize(Samples collected) {
  Gathered g;
  g.samples = std::move(collected);
  const Samples& samples = g.samples;
  std::vector<IndexedError> errors;
  // Each descriptor's family, once a family of its name exists: the name is
  // hashed once per descriptor, not once per sample. What the checks ask of
  // the descriptor alone is answered once too; a sample that then fails any
  // check is checked again in full, for its error text.
  struct DescFamily {
    uint32_t family = kNoFamily;
    bool fits = false;  // no error of its own, and the family's help text
  };
  std::vector<DescFamily> familyOf(samples.DescCount());
  std::unordered_map<std::string_view, uint32_t> byName;
  for (uint32_t i = 0; i < samples.Size(); ++i) {
    const ConstMetric& m = samples[i];
    const Desc& desc = samples.DescOf(m);
    DescFamily& known = familyOf[m.desc];
    if (known.family == kNoFamily) {
      if (auto it = byName.find(desc.FqName()); it != byName.end()) {
        known.family = it->second;
        const Family& f = g.families[known.family];
        known.fits = !desc.error() && (f.desc == &desc || f.Help() == desc.Help());
      }
    }
    if (known.fits && !m.invalid && g.families[known.family].type == m.type &&
        samples.LabelValues(m).size() == desc.VariableLabels().size() &&
        samples.LabelsValid(m.labels)) {
      g.families[known.family].samples.push_back(i);
      continue;
    }
    Family* family = known.family == kNoFamily ? nullptr : &g.families[known.family];
    if (auto err = CheckSample(samples, m, family)) {
      errors.push_back({i, std::move(*err)});
      continue;
    }
    if (family == nullptr) {
      // The family takes its help and type from its first sample, even one that the
      // label check below then drops.
      known.family = static_cast<uint32_t>(g.families.size());
      known.fits = !desc.error();
      byName.emplace(desc.FqName(), known.family);
      g.families.push_back(Family{&desc, m.type, {}});
      family = &g.families.back();
    }
    if (auto err = CheckLabelValues(samples, m)) {
      errors.push_back({i, std::move(*err)});
      continue;
    }
    family->samples.push_back(i);
  }
  SortMemo memo;
  for (Family& f : g.families) SortAndDeduplicate(samples, &f, &memo, &errors);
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
