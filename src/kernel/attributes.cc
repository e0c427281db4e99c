/*
 * Validates, indexes and builds netlink attribute areas. AttributeWalker steps through an area,
 * ParseAttributes runs each attribute with a rule through CheckRule and files its view in the
 * caller's table, and the table's getters read from there. CheckRule and NestKeepsRules call each
 * other to descend into nested areas, so an inner fault surfaces as a bad nest on the outermost
 * attribute. Views point into the parsed area, while AttributeWriter works the other way and
 * appends to a byte vector it borrows.
 */
#include "kernel/attributes.h"

#include <linux/netlink.h>

#include <algorithm>

namespace corvane::kernel {

namespace {

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 becomes 8, 8 stays 8 and
// 9 becomes 12.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Nested rules that point back at their own space could otherwise be driven
// as deep as the message allows.
constexpr int kMaxNestingDepth = 8;

std::optional<AttrFault> CheckLength(size_t size, size_t minLen, size_t maxLen) {
  if (size < minLen) return AttrFault::kTooShort;
  if (maxLen != 0 && size > maxLen) return AttrFault::kTooLong;
  return std::nullopt;
}

std::optional<AttrFault> CheckExact(size_t size, size_t want) {
  if (size < want) return AttrFault::kTooShort;
  if (size > want) return AttrFault::kTooLong;
  return std::nullopt;
}

// The bounds count bytes, not elements, and are tested first: with no bounds set, 6 bytes of u32
// leave a remainder of 2 and give kNotWhole, while 0 bytes pass as an empty array.
std::optional<AttrFault> CheckArray(size_t size, size_t element, const AttrRule& rule) {
  if (auto fault = CheckLength(size, rule.minLen, rule.maxLen)) return fault;
  if (size % element != 0) return AttrFault::kNotWhole;
  return std::nullopt;
}

// Declared ahead because it and NestKeepsRules call each other.
std::optional<AttrFault> CheckRule(const AttrRule& rule, std::span<const uint8_t> data, int depth);

// Whether a nested area walks cleanly and keeps its own rules.
bool NestKeepsRules(std::span<const uint8_t> area, const AttrPolicy* policy, int depth) {
  // A top-level attribute is checked at depth 0 and its nested content at depth 1, so eight nested
  // levels pass and a ninth is refused.
  if (depth > kMaxNestingDepth) return false;
  AttributeWalker walker(area);
  Attribute attr;
  while (walker.Next(&attr)) {
    // Without a policy the loop still runs to the end, since only a full walk shows whether the
    // framing is sound.
    if (policy == nullptr) continue;
    const AttrRule* rule = policy->Rule(attr.type);
    if (rule != nullptr && CheckRule(*rule, attr.data, depth)) return false;
  }
  return walker.End() == WalkEnd::kClean;
}

std::optional<AttrFault> CheckRule(const AttrRule& rule, std::span<const uint8_t> data, int depth) {
  const size_t size = data.size();
  switch (rule.kind) {
    case AttrKind::kAny:
      return std::nullopt;
    case AttrKind::kU8:
      return CheckExact(size, 1);
    case AttrKind::kU16:
      return CheckExact(size, 2);
    case AttrKind::kU32:
    case AttrKind::kS32:
      return CheckExact(size, 4);
    case AttrKind::kU64:
      return CheckExact(size, 8);
    case AttrKind::kFlag:
      return CheckExact(size, 0);
    case AttrKind::kString: {
      // At most one final NUL is left out of the count, so "eth0" measures 4 with or without it;
      // the size test keeps an empty attribute from being indexed at -1.
      const size_t text = size > 0 && data[size - 1] == '\0' ? size - 1 : size;
      return CheckLength(text, rule.minLen, rule.maxLen);
    }
    case AttrKind::kNulString:
      if (size == 0 || data[size - 1] != '\0') return AttrFault::kNotTerminated;
      return CheckLength(size - 1, rule.minLen, rule.maxLen);
    case AttrKind::kBinary:
      return CheckLength(size, rule.minLen, rule.maxLen);
    case AttrKind::kU32Array:
      return CheckArray(size, sizeof(uint32_t), rule);
    case AttrKind::kU64Array:
      return CheckArray(size, sizeof(uint64_t), rule);
    case AttrKind::kNested:
      if (auto fault = CheckLength(size, rule.minLen, rule.maxLen)) return fault;
      if (!NestKeepsRules(data, rule.nested, depth + 1)) return AttrFault::kBadNest;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

namespace attributes_internal {
void DuplicateOrOutOfRangeRule() {}
}  // namespace attributes_internal

uint16_t LoadU16(std::span<const uint8_t> b, size_t offset) {
  uint16_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

uint32_t LoadU32(std::span<const uint8_t> b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

uint64_t LoadU64(std::span<const uint8_t> b, size_t offset) {
  uint64_t v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

bool AttributeWalker::Next(Attribute* attr) {
  // Padding can carry pos_ past the end: a 5-byte area holding one attribute of length 5 leaves it
  // at 8. Stopping here keeps the unsigned subtraction below from wrapping, and a walk that has
  // failed stays failed.
  if (end_ != WalkEnd::kClean || pos_ >= area_.size()) return false;
  const size_t left = area_.size() - pos_;
  if (left < kAttributeHeaderLen) {
    end_ = WalkEnd::kShortTail;
    return false;
  }
  const uint16_t len = LoadU16(area_, pos_);
  // A length of 0 would otherwise leave pos_ where it is and the walk would never end.
  if (len < kAttributeHeaderLen || len > left) {
    end_ = WalkEnd::kMalformed;
    return false;
  }
  attr->type = LoadU16(area_, pos_ + 2) & NLA_TYPE_MASK;
  // An attribute without data yields an empty view whose pointer is not null, which is how the
  // table tells a present flag from an absent type.
  attr->data = area_.subspan(pos_ + kAttributeHeaderLen, len - kAttributeHeaderLen);
  // The padding of the last attribute may be missing: the next step then
  // starts at or past the end, which ends the walk cleanly.
  pos_ += Align4(len);
  return true;
}

std::optional<std::string_view> AttributeTable::String(uint16_t type) const {
  const std::span<const uint8_t> b = Bytes(type);
  if (b.data() == nullptr) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

std::optional<AttrFault> CheckAttribute(const AttrRule& rule, std::span<const uint8_t> data) {
  return CheckRule(rule, data, 0);
}

void ParseAttributes(std::span<const uint8_t> area, const AttrPolicy& policy,
                     AttributeTable* table) {
  std::fill(table->slots_.begin(), table->slots_.end(), std::span<const uint8_t>());
  table->violation_.reset();
  AttributeWalker walker(area);
  Attribute attr;
  while (walker.Next(&attr)) {
    if (table->violation_) continue;
    if (const AttrRule* rule = policy.Rule(attr.type)) {
      if (auto fault = CheckRule(*rule, attr.data, 0)) {
        // For a fault inside a nested area this records the outer attribute's type and length.
        table->violation_ = AttrViolation{attr.type, *fault, attr.data.size()};
        continue;
      }
    }
    if (attr.type < table->slots_.size()) table->slots_[attr.type] = attr.data;
  }
  table->end_ = walker.End();
}

// The length field leaves out the padding, which resize fills with zeros: 5 bytes of data give a
// length of 9 and take up 12. The returned pointer holds only until the next append, which may
// move the vector's storage.
uint8_t* AttributeWriter::Append(uint16_t type, size_t size) {
  const size_t start = out_.size();
  const uint16_t len = static_cast<uint16_t>(kAttributeHeaderLen + size);
  out_.resize(start + Align4(len));
  std::memcpy(out_.data() + start, &len, sizeof len);
  std::memcpy(out_.data() + start + 2, &type, sizeof type);
  return out_.data() + start + kAttributeHeaderLen;
}

void AttributeWriter::Put(uint16_t type, std::span<const uint8_t> data) {
  uint8_t* at = Append(type, data.size());
  if (!data.empty()) std::memcpy(at, data.data(), data.size());
}

void AttributeWriter::PutU32(uint16_t type, uint32_t v) {
  std::memcpy(Append(type, sizeof v), &v, sizeof v);
}

void AttributeWriter::PutNulString(uint16_t type, std::string_view text) {
  uint8_t* at = Append(type, text.size() + 1);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
}

// Returns an offset, not a pointer, because the content appended next may reallocate the vector.
// The header's length stays at 4 until EndNested sets it.
size_t AttributeWriter::BeginNested(uint16_t type) {
  const size_t start = out_.size();
  Put(static_cast<uint16_t>(type | NLA_F_NESTED), {});
  return start;
}

// The length runs to the current end of the vector, so this must come before any sibling is
// appended. A nest holding one u32 gets 4 + 8 = 12.
void AttributeWriter::EndNested(size_t start) {
  const uint16_t len = static_cast<uint16_t>(out_.size() - start);
  std::memcpy(out_.data() + start, &len, sizeof len);
}

}  // namespace corvane::kernel
