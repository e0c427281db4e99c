// Netlink attributes: the walk, the check against a policy table, the typed
// reads after it, and the writer of request attributes.
//
// An attribute area is a run of TLVs, each starting at a multiple of 4:
//
//   |<------------- length (header + data) ------------->|
//   +----------+----------+------------------------------+-------+
//   |  length  |   type   |             data             |  pad  |
//   +----------+----------+------------------------------+-------+
//     2 bytes    2 bytes    length - 4 bytes               to 4
//
// The top two bits of the type are the nested and byte-order flags; the walk
// drops them. Every step checks that the header fits in what is left, that the
// length covers the header and that it ends within what is left; a nested
// area is walked by the same steps inside its parent's data, so it can never
// reach past its parent.
//
// A policy is data, as the kernel's nla_policy: a table indexed by type whose
// rules give each attribute's kind (u8 ... u64, s32, string, NUL-terminated
// string, bytes, arrays of u32 or u64, nested, flag) and length bounds.
// ParseAttributes walks an area once, checks each attribute against its rule
// (types without a rule are let through unread, as newer kernels add them) and
// files the views by type, the last of a repeated type standing; the getters
// then read the values, the 64-bit ones through memcpy since attributes are
// only 4-byte aligned. Nothing is allocated: the table lives where the caller
// puts it and holds views into the area, which must outlive it.
//
// Failure texts belong to the decoders of each message kind: the parse says
// how the walk ended and which rule was broken first, and the decoder words it.
//
// Thread-safety: pure functions and values; a table belongs to one thread.
#ifndef CORVANE_KERNEL_ATTRIBUTES_H_
#define CORVANE_KERNEL_ATTRIBUTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::kernel {

inline constexpr size_t kAttributeHeaderLen = 4;

// Host-order integers at an offset of a byte span (the caller checks the size).
uint16_t LoadU16(std::span<const uint8_t> b, size_t offset);
uint32_t LoadU32(std::span<const uint8_t> b, size_t offset);
uint64_t LoadU64(std::span<const uint8_t> b, size_t offset);

// One attribute: its type without the two flag bits, and its data.
struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// How a walk ended: at the end of the area, at 1 to 3 bytes left over where an
// attribute would start, or at an attribute whose length is below 4 or runs
// past the end of the area.
enum class WalkEnd : uint8_t { kClean, kShortTail, kMalformed };

// Yields the attributes of an area one by one until it ends or is malformed.
class AttributeWalker {
 public:
  explicit AttributeWalker(std::span<const uint8_t> area) : area_(area) {}

  // False at the end of the area or at a malformed attribute; End() then says which.
  bool Next(Attribute* attr);
  WalkEnd End() const { return end_; }
  bool TooShort() const { return end_ == WalkEnd::kShortTail; }
  bool Malformed() const { return end_ == WalkEnd::kMalformed; }

 private:
  std::span<const uint8_t> area_;
  size_t pos_ = 0;
  WalkEnd end_ = WalkEnd::kClean;
};

// The kinds of attribute data a rule can require.
enum class AttrKind : uint8_t {
  kAny,  // no rule: let through, not read
  kU8,   // exactly 1 byte; likewise kU16, kU32, kU64 and kS32
  kU16,
  kU32,
  kU64,
  kS32,
  kString,     // text with or without a final NUL; maxLen bounds it without that NUL
  kNulString,  // text that ends in a NUL; maxLen bounds it without the NUL
  kBinary,     // minLen to maxLen bytes
  kU32Array,   // a whole number of u32, minLen to maxLen bytes
  kU64Array,   // a whole number of u64, minLen to maxLen bytes
  kNested,     // attributes that walk cleanly, each checked against `nested` when given
  kFlag,       // no data
};

struct AttrPolicy;

// The rule of one attribute type. A maxLen of 0 sets no upper bound.
struct AttrRule {
  uint16_t type = 0;
  AttrKind kind = AttrKind::kAny;
  uint16_t minLen = 0;
  uint16_t maxLen = 0;
  const AttrPolicy* nested = nullptr;
};

// The rules of one attribute space, indexed by type (see MakeAttrRules).
struct AttrPolicy {
  std::string_view name;  // the space, for fuzzing and diagnostics: "link", "ethtool header"
  std::span<const AttrRule> byType;

  // The rule for `type`, or null when the space sets none.
  const AttrRule* Rule(uint16_t type) const {
    return type < byType.size() && byType[type].kind != AttrKind::kAny ? &byType[type] : nullptr;
  }
  size_t Size() const { return byType.size(); }
};

namespace attributes_internal {
// Not constexpr: calling it in a constant expression stops the build.
void DuplicateOrOutOfRangeRule();
}  // namespace attributes_internal

// A policy table for types 0 to MaxType from a list of rules, checked at
// compile time: a type listed twice or beyond MaxType stops the build.
template <uint16_t MaxType>
constexpr std::array<AttrRule, MaxType + 1> MakeAttrRules(std::initializer_list<AttrRule> rules) {
  std::array<AttrRule, MaxType + 1> table{};
  for (const AttrRule& r : rules) {
    if (r.type > MaxType || table[r.type].kind != AttrKind::kAny) {
      attributes_internal::DuplicateOrOutOfRangeRule();
    }
    table[r.type] = r;
  }
  return table;
}

// Why an attribute broke its rule.
enum class AttrFault : uint8_t {
  kTooShort,       // shorter than its kind or minLen allows
  kTooLong,        // longer than its kind or maxLen allows
  kNotWhole,       // an array whose length is not a whole number of elements
  kNotTerminated,  // a kNulString without its NUL
  kBadNest,        // a nested area that does not walk cleanly or breaks its own rules
};

// The first attribute that broke its rule.
struct AttrViolation {
  uint16_t type = 0;
  AttrFault fault = AttrFault::kTooShort;
  size_t length = 0;  // the attribute's data length
};

// The views of one area's attributes by type, filled by ParseAttributes.
// Getters return nothing for an absent attribute, or one whose size does not
// fit the read (never the case for a type whose rule the parse checked).
class AttributeTable {
 public:
  bool Has(uint16_t type) const { return type < slots_.size() && slots_[type].data() != nullptr; }
  std::span<const uint8_t> Bytes(uint16_t type) const {
    return type < slots_.size() ? slots_[type] : std::span<const uint8_t>();
  }
  std::optional<uint8_t> U8(uint16_t type) const { return Fixed<uint8_t>(type); }
  std::optional<uint16_t> U16(uint16_t type) const { return Fixed<uint16_t>(type); }
  std::optional<uint32_t> U32(uint16_t type) const { return Fixed<uint32_t>(type); }
  std::optional<uint64_t> U64(uint16_t type) const { return Fixed<uint64_t>(type); }
  std::optional<int32_t> S32(uint16_t type) const { return Fixed<int32_t>(type); }
  // The text without its trailing NULs.
  std::optional<std::string_view> String(uint16_t type) const;

  // How the walk of the area ended, and the first broken rule. After a broken
  // rule nothing more is filed, but the walk goes on to the area's end, so that
  // a short tail after it is still seen.
  WalkEnd End() const { return end_; }
  const std::optional<AttrViolation>& Violation() const { return violation_; }
  // The walk reached the end of the area and every rule held.
  bool Clean() const { return end_ == WalkEnd::kClean && !violation_; }

 protected:
  explicit AttributeTable(std::span<std::span<const uint8_t>> slots) : slots_(slots) {}
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  ~AttributeTable() = default;

 private:
  friend void ParseAttributes(std::span<const uint8_t> area, const AttrPolicy& policy,
                              AttributeTable* table);

  template <typename T>
  std::optional<T> Fixed(uint16_t type) const {
    const std::span<const uint8_t> b = Bytes(type);
    if (b.data() == nullptr || b.size() != sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  }

  std::span<std::span<const uint8_t>> slots_;
  WalkEnd end_ = WalkEnd::kClean;
  std::optional<AttrViolation> violation_;
};

// A table with room for the types of a policy of Size entries.
template <size_t Size>
class AttributeSlots final : public AttributeTable {
 public:
  AttributeSlots() : AttributeTable(storage_) {}

 private:
  std::array<std::span<const uint8_t>, Size> storage_{};
};

// Walks `area` once, checks every attribute against `policy` and files those
// before the first broken rule into *table (emptied first; types beyond the
// table's room are not filed). A nested rule's area is checked here too, to a
// depth of 8.
void ParseAttributes(std::span<const uint8_t> area, const AttrPolicy& policy,
                     AttributeTable* table);

// Whether `attr` keeps `rule`; the fault when it does not.
std::optional<AttrFault> CheckAttribute(const AttrRule& rule, std::span<const uint8_t> data);

// Appends attributes to a request body, each padded to 4 bytes. Nested ones
// are opened and closed around their content.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Put(uint16_t type, std::span<const uint8_t> data);
  void PutU32(uint16_t type, uint32_t v);
  void PutNulString(uint16_t type, std::string_view text);
  // Returns the offset to hand to EndNested once the content is written.
  size_t BeginNested(uint16_t type);
  void EndNested(size_t start);

 private:
  // Appends a header for `size` bytes of data (padded) and returns where the data goes.
  uint8_t* Append(uint16_t type, size_t size);

  std::vector<uint8_t>& out_;
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_ATTRIBUTES_H_
