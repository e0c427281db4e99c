/*
 * Keeps a scrape's samples in append-only tables that refer to each other by index, so an index
 * handed out stays good while the vectors grow. A caller stores label values with Labels first and
 * passes the returned set to Add, which finds or assigns the descriptor's index and appends the
 * sample. Label bytes go into blocks through Store, and an invalid sample's error sits in a side
 * table keyed by sample position. CheckConstMetric stands apart and reads no stored state.
 */
#include "prom/metric.h"

#include <algorithm>
#include <cstring>

#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::prom {
namespace {

// Label values of a device are a few bytes each: a block holds thousands.
constexpr size_t kBlockBytes = 16 * 1024;

constexpr size_t kFirstDescSlots = 64;  // a power of two

// The mask replaces a modulo, so slots must be a power of two: 64 slots give the mask 63.
size_t SlotOf(const Desc* desc, size_t slots) {
  const auto key = reinterpret_cast<uintptr_t>(desc);
  return static_cast<size_t>((key >> 4) * 0x9E3779B97F4A7C15ull) & (slots - 1);
}

// Whether n bytes at a and b are the same; label values are short, and a
// call of memcmp costs more than comparing them here.
bool SameBytes(const char* a, const char* b, size_t n) {
  // Two loads that may overlap cover every length in the range: for n = 10 they read bytes 0 to 7
  // and 2 to 9.
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

bool NeedsEscaping(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return c == '\\' || c == '"' || c == '\n'; });
}

}  // namespace

Samples::Samples() : descSlots_(kFirstDescSlots, DescSlot{nullptr, 0}) {
  sets_.push_back({0, 0, true, false});  // the empty set
}

LabelSet Samples::Labels(std::span<const std::string_view> values) {
  if (values.empty()) return 0;
  // Newest first: the set just stored is the one most often sent again.
  for (size_t k = 1; k <= recent_.size(); ++k) {
    // Before the first store the subtraction wraps around, which is harmless because the array
    // size, 4, divides the range of size_t. Entries still 0 are unused and skipped.
    const LabelSet set = recent_[(recentNext_ - k) % recent_.size()];
    if (set != 0 && Equal(set, values)) return set;
  }
  SetInfo info{static_cast<uint32_t>(values_.size()), static_cast<uint32_t>(values.size()), true,
               false};
  for (std::string_view v : values) {
    values_.push_back(Store(v));
    info.valid = info.valid && util::ValidUtf8(v);
    info.escaping = info.escaping || NeedsEscaping(v);
  }
  const auto set = static_cast<LabelSet>(sets_.size());
  sets_.push_back(info);
  recent_[recentNext_++ % recent_.size()] = set;
  return set;
}

void Samples::Add(const DescPtr& desc, ValueType type, double value, LabelSet labels) {
  metrics_.push_back(ConstMetric{value, labels, DescIndex(desc), type, false});
}

void Samples::AddInvalid(const DescPtr& desc, util::Error error) {
  // The position is taken before the sample is appended, so it is the sample's own index, and
  // errors_ stays sorted for the binary search in ErrorOf.
  errors_.emplace_back(metrics_.size(), std::move(error));
  metrics_.push_back(ConstMetric{0, 0, DescIndex(desc), ValueType::kUntyped, true});
}

const util::Error& Samples::ErrorOf(const ConstMetric& m) const {
  // The index comes from the address, so m must be the element itself, not a copy of it.
  const size_t index = static_cast<size_t>(&m - metrics_.data());
  const auto it = std::lower_bound(errors_.begin(), errors_.end(), index,
                                   [](const auto& e, size_t i) { return e.first < i; });
  return it->second;
}

// A scrape meets a few hundred descriptors; ConstMetric has room for 2^29.
uint32_t Samples::DescIndex(const DescPtr& desc) {
  const Desc* key = desc.get();
  // Probing ends because the table is at most half full, leaving a free slot to stop at.
  for (size_t slot = SlotOf(key, descSlots_.size());; slot = (slot + 1) & (descSlots_.size() - 1)) {
    DescSlot& s = descSlots_[slot];
    if (s.desc == key) return s.index;
    if (s.desc != nullptr) continue;
    s = {key, static_cast<uint32_t>(descs_.size())};
    descs_.push_back(desc);
    // The 33rd descriptor makes 66 > 64 and doubles the table. Growing invalidates s, so the index
    // is worked out afresh below.
    if (2 * descs_.size() > descSlots_.size()) GrowDescSlots();
    return static_cast<uint32_t>(descs_.size() - 1);
  }
}

void Samples::GrowDescSlots() {
  std::vector<DescSlot> slots(2 * descSlots_.size(), DescSlot{nullptr, 0});
  for (uint32_t i = 0; i < descs_.size(); ++i) {
    // A slot depends on the table size, so every descriptor is placed again; its index stays, as
    // samples hold it.
    size_t slot = SlotOf(descs_[i].get(), slots.size());
    while (slots[slot].desc != nullptr) slot = (slot + 1) & (slots.size() - 1);
    slots[slot] = {descs_[i].get(), i};
  }
  descSlots_ = std::move(slots);
}

bool Samples::Equal(LabelSet set, std::span<const std::string_view> values) const {
  const SetInfo& s = sets_[set];
  if (s.count != values.size()) return false;
  const std::string_view* stored = values_.data() + s.first;
  // All lengths are compared before any bytes, and SameBytes relies on them being equal.
  for (size_t i = 0; i < values.size(); ++i) {
    if (stored[i].size() != values[i].size()) return false;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!SameBytes(stored[i].data(), values[i].data(), values[i].size())) return false;
  }
  return true;
}

std::string_view Samples::Store(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > blockLeft_) {
    const size_t size = std::max(kBlockBytes, bytes.size());
    // The slack is not counted in blockLeft_, so even a value that fills the block has readable
    // bytes after it. A value of 20000 bytes gets a block of 20016 and leaves nothing free.
    blocks_.push_back(std::make_unique<char[]>(size + kLabelValueSlack));
    blockFree_ = blocks_.back().get();
    blockLeft_ = size;
  }
  char* at = blockFree_;
  std::memcpy(at, bytes.data(), bytes.size());
  blockFree_ += bytes.size();
  blockLeft_ -= bytes.size();
  return {at, bytes.size()};
}

util::Result<void> CheckConstMetric(const Desc& desc,
                                    std::span<const std::string_view> labelValues) {
  if (desc.error()) return *desc.error();
  if (labelValues.size() != desc.VariableLabels().size()) {
    return util::Error(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                    desc.VariableLabels().size(), labelValues.size(), util::Quote(labelValues)));
  }
  for (std::string_view v : labelValues) {
    if (!util::ValidUtf8(v)) {
      return util::Error(fmt::format("label value {} is not valid UTF-8", util::Quote(v)));
    }
  }
  return {};
}

}  // namespace corvane::prom
