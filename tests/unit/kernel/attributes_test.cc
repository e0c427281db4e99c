/*
 * Checks how netlink attributes are validated, filed in a table, walked and written, against one
 * small policy that has a rule of each kind. The byte helpers build the input by hand, so the
 * expected results don't lean on the writer under test. Single rules go straight to the length
 * check; whole areas go through the parser, which files values by type and records how the walk
 * ended and which rule broke first. The last test closes the loop: what the writer produces is
 * compared byte for byte and then parsed back.
 */
#include "kernel/attributes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "netlink_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

// A small space with one rule of each kind, nested ones included.
enum : uint16_t {
  // Types start at 1, and 0 has no rule: the lookup for it gives null. The names count up to kSelf
  // = 13, which leaves 40 and the bare 30 used further down beyond the table.
  kByte = 1,
  kShort,
  kWord,
  kLong,
  kSigned,
  kText,
  kNulText,
  kBlob,
  kWords,
  kLongs,
  kInner,
  kFlagged,
  kSelf,
  kUnlisted = 40,
};
// The rules hold a policy's address and the policy holds its rules, so kSelfPolicy must be
// declared before kSelfRules can point at it. A const object can be declared ahead of its
// definition only with extern.
extern const AttrPolicy kInnerPolicy;
extern const AttrPolicy kSelfPolicy;
// Type 2 is bounded to 3 bytes of text, which the writer's round trip below stays within.
constexpr auto kInnerRules = MakeAttrRules<2>({{1, AttrKind::kU32}, {2, AttrKind::kString, 0, 3}});
const AttrPolicy kInnerPolicy{"inner", kInnerRules};
// The one rule points back to its own policy, so the policy by itself allows nesting without end,
// and what stops a deep nest is the check's own depth limit.
constexpr auto kSelfRules = MakeAttrRules<1>({{1, AttrKind::kNested, 0, 0, &kSelfPolicy}});
const AttrPolicy kSelfPolicy{"self", kSelfRules};
// The two numbers after a kind are its least and greatest length in bytes. For the two string
// kinds the closing NUL isn't counted: kText allows 2 to 4, so "abcd" with its NUL, 5 bytes in
// all, passes, while "a" with its NUL is too short. For arrays the bounds are bytes too, not
// elements: 8 to 12 is two or three 32-bit words.
constexpr auto kRules = MakeAttrRules<kSelf>({
    {kByte, AttrKind::kU8},
    {kShort, AttrKind::kU16},
    {kWord, AttrKind::kU32},
    {kLong, AttrKind::kU64},
    {kSigned, AttrKind::kS32},
    {kText, AttrKind::kString, 2, 4},
    {kNulText, AttrKind::kNulString, 0, 4},
    {kBlob, AttrKind::kBinary, 2, 6},
    {kWords, AttrKind::kU32Array, 8, 12},
    {kLongs, AttrKind::kU64Array},
    {kInner, AttrKind::kNested, 0, 0, &kInnerPolicy},
    {kFlagged, AttrKind::kFlag},
    {kSelf, AttrKind::kNested, 0, 0, &kSelfPolicy},
});
const AttrPolicy kPolicy{"test", kRules};
using Table = AttributeSlots<kRules.size()>;

// Each kind's rule against data that keeps it and data that breaks it.
TEST(AttributePolicy, EveryKindChecksItsLength) {
  // A want of nullopt means that the data keeps its rule.
  struct Case {
    std::string name;
    uint16_t type;
    Bytes data;
    std::optional<AttrFault> want;
  };
  const Bytes inner = Concat({Attr(1, U32(5)), Attr(2, Text("ab"))});
  // One nest wrapped nine more times makes ten levels, which must be refused; the case of eight
  // levels must pass. What happens at nine isn't pinned here.
  Bytes selfNest = Nested(1, {});
  for (int i = 0; i < 9; ++i) selfNest = Nested(1, selfNest);
  // Fixed-width kinds are tried on both sides of their width, since a longer value is refused and
  // not cut. A fault inside a nest comes out as kBadNest, whatever the inner fault was: a 2-byte
  // value for the inner 32-bit rule gives kBadNest and not kTooShort.
  const std::vector<Case> cases = {
      {"u8", kByte, U8(1), std::nullopt},
      {"u8 of 2 bytes", kByte, Bytes(2, 0), AttrFault::kTooLong},
      {"u8 of none", kByte, {}, AttrFault::kTooShort},
      {"u16", kShort, U16(1), std::nullopt},
      {"u16 of 4 bytes", kShort, U32(1), AttrFault::kTooLong},
      {"u32", kWord, U32(1), std::nullopt},
      {"u32 of 3 bytes", kWord, Bytes(3, 0), AttrFault::kTooShort},
      {"u32 of 8 bytes", kWord, U64(1), AttrFault::kTooLong},
      {"u64", kLong, U64(1), std::nullopt},
      {"u64 of 4 bytes", kLong, U32(1), AttrFault::kTooShort},
      {"s32", kSigned, U32(0xFFFFFFFF), std::nullopt},
      {"string with its NUL", kText, Text("abcd\0"s), std::nullopt},
      {"string without a NUL", kText, Text("abcd"), std::nullopt},
      {"string one too long", kText, Text("abcde"), AttrFault::kTooLong},
      {"string too short", kText, Text("a\0"s), AttrFault::kTooShort},
      {"NUL string", kNulText, Text("abcd\0"s), std::nullopt},
      {"empty NUL string", kNulText, Text("\0"s), std::nullopt},
      {"NUL string without its NUL", kNulText, Text("abc"), AttrFault::kNotTerminated},
      {"NUL string of no bytes", kNulText, {}, AttrFault::kNotTerminated},
      {"NUL string too long", kNulText, Text("abcde\0"s), AttrFault::kTooLong},
      {"binary at its bounds", kBlob, Bytes(6, 0), std::nullopt},
      {"binary below", kBlob, Bytes(1, 0), AttrFault::kTooShort},
      {"binary above", kBlob, Bytes(7, 0), AttrFault::kTooLong},
      {"u32 array", kWords, Bytes(12, 0), std::nullopt},
      {"u32 array of 10 bytes", kWords, Bytes(10, 0), AttrFault::kNotWhole},
      {"u32 array of 16 bytes", kWords, Bytes(16, 0), AttrFault::kTooLong},
      {"u64 array of any count", kLongs, Bytes(800, 0), std::nullopt},
      {"u64 array of 12 bytes", kLongs, Bytes(12, 0), AttrFault::kNotWhole},
      {"nested", kInner, inner, std::nullopt},
      {"empty nest", kInner, {}, std::nullopt},
      {"nested rule broken", kInner, Attr(1, U16(5)), AttrFault::kBadNest},
      {"nested with a short tail", kInner, Concat({inner, Bytes(2, 0)}), AttrFault::kBadNest},
      {"nested attribute past its parent", kInner, RawAttr(12, 1, U32(5)), AttrFault::kBadNest},
      {"nested attribute of length 2", kInner, RawAttr(2, 1, Bytes(2, 0)), AttrFault::kBadNest},
      {"flag", kFlagged, {}, std::nullopt},
      {"flag with data", kFlagged, U8(1), AttrFault::kTooLong},
      {"nesting 8 deep", kSelf,
       Nested(1, Nested(1, Nested(1, Nested(1, Nested(1, Nested(1, Nested(1, {}))))))),
       std::nullopt},
      {"nesting 10 deep", kSelf, selfNest, AttrFault::kBadNest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup gives a pointer that is null for a type without a rule, so it is asserted before
    // it is dereferenced.
    const AttrRule* rule = kPolicy.Rule(c.type);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(CheckAttribute(*rule, c.data), c.want);
  }
  // A type below the first rule and one far past the last both give null, so the lookup has to
  // check its range.
  EXPECT_EQ(kPolicy.Rule(0), nullptr);
  EXPECT_EQ(kPolicy.Rule(kUnlisted), nullptr);
}

TEST(AttributeTable, FilesByTypeAndReadsTypedValues) {
  // The text is 4 bytes, "ab" and two NULs, which is within kText's limit. The two attributes
  // without a rule must neither count as a violation nor be written outside the table's slots.
  const Bytes area = Concat({
      Attr(kByte, U8(0xAB)), Attr(kShort, U16(0xBEEF)), Attr(kWord, U32(7)),
      Attr(kWord, U32(8)),                            // repeated: the last stands
      Attr(0x4000 | kLong, U64(0x0102030405060708)),  // byte-order bit dropped
      Attr(kSigned, U32(0xFFFFFFFE)), Attr(kText, Text("ab\0\0"s)), Attr(kFlagged, {}),
      Attr(kUnlisted, Bytes(3, 9)),  // no rule, beyond the table: let through
      Attr(30, Bytes(1, 1)),         // no rule, beyond the table
  });
  // The table is sized by the rules, so a type it has no slot for can't be filed.
  Table attrs;
  // The values read below come from this area, which stays alive in the test for as long as the
  // table is used.
  ParseAttributes(area, kPolicy, &attrs);
  EXPECT_TRUE(attrs.Clean());
  EXPECT_EQ(attrs.U8(kByte), 0xAB);
  EXPECT_EQ(attrs.U16(kShort), 0xBEEF);
  EXPECT_EQ(attrs.U32(kWord), 8u);
  EXPECT_EQ(attrs.U64(kLong), 0x0102030405060708u);
  // The same four bytes read as signed: 0xFFFFFFFE is -2.
  EXPECT_EQ(attrs.S32(kSigned), -2);
  // The value ends at the first NUL, so neither padding byte shows up in it.
  EXPECT_EQ(attrs.String(kText), "ab");
  // A flag has no data, so its presence is the whole message. Has must tell an empty attribute
  // from an absent one, as the next lines show with kBlob.
  EXPECT_TRUE(attrs.Has(kFlagged));
  EXPECT_TRUE(attrs.Bytes(kFlagged).empty());
  EXPECT_FALSE(attrs.Has(kBlob));
  EXPECT_EQ(attrs.U32(kBlob), std::nullopt);
  EXPECT_EQ(attrs.String(kBlob), std::nullopt);
  EXPECT_FALSE(attrs.Has(kUnlisted));
  // A getter of the wrong width reads nothing.
  EXPECT_EQ(attrs.U16(kWord), std::nullopt);

  // The table is emptied by the next parse.
  const Bytes next = Attr(kByte, U8(1));
  // The same table is used again on purpose: a word left over from the first area would look like
  // part of the second message.
  ParseAttributes(next, kPolicy, &attrs);
  EXPECT_FALSE(attrs.Has(kWord));
  EXPECT_EQ(attrs.U8(kByte), 1);
}

// How a walk ends, what is filed before the first broken rule, and that a short
// tail after it is still seen.
TEST(AttributeTable, EndsAndViolations) {
  // wantWordFiled tells whether kWord reached the table, which shows where filing stopped in
  // relation to the fault.
  struct Case {
    std::string name;
    Bytes area;
    WalkEnd wantEnd;
    std::optional<uint16_t> wantViolation;
    bool wantWordFiled;
  };
  const Bytes word = Attr(kWord, U32(1));
  // An attribute has a 4-byte header, and its length counts that header. Length 5 with one data
  // byte ends the area cleanly though the padding to 8 is missing; length 3 can't cover the
  // header; length 9 claims one byte more than the 8 present. A broken rule stops the filing but
  // not the walk, so a short tail behind it still shows. A malformed length stops the walk itself,
  // so a broken rule behind it is never reported.
  const std::vector<Case> cases = {
      {"empty", {}, WalkEnd::kClean, std::nullopt, false},
      {"one", word, WalkEnd::kClean, std::nullopt, true},
      {"last padding missing", Concat({word, RawAttr(5, kByte, U8(1))}), WalkEnd::kClean,
       std::nullopt, true},
      {"tail of 3", Concat({word, Bytes(3, 0)}), WalkEnd::kShortTail, std::nullopt, true},
      {"length 3", Concat({word, RawAttr(3, kByte, Bytes(4, 0))}), WalkEnd::kMalformed,
       std::nullopt, true},
      {"length past the end", Concat({RawAttr(9, kWord, U32(1))}), WalkEnd::kMalformed,
       std::nullopt, false},
      {"broken rule first: nothing after it filed", Concat({Attr(kByte, U16(1)), word}),
       WalkEnd::kClean, kByte, false},
      {"broken rule then a short tail", Concat({Attr(kByte, U16(1)), word, Bytes(1, 0)}),
       WalkEnd::kShortTail, kByte, false},
      {"malformed before a broken rule", Concat({word, RawAttr(0, kByte), Attr(kByte, U16(1))}),
       WalkEnd::kMalformed, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new table, so nothing filed by the case before can satisfy the check on
    // kWord.
    Table attrs;
    ParseAttributes(c.area, kPolicy, &attrs);
    EXPECT_EQ(attrs.End(), c.wantEnd);
    // This has to be an ASSERT, because the line after it dereferences the violation.
    ASSERT_EQ(attrs.Violation().has_value(), c.wantViolation.has_value());
    if (c.wantViolation) {
      EXPECT_EQ(attrs.Violation()->type, *c.wantViolation);
    }
    EXPECT_EQ(attrs.Has(kWord), c.wantWordFiled);
  }
}

TEST(AttributeWalker, NeverStepsPastTheAreaOrItsParent) {
  // An inner attribute that claims more than its parent holds is malformed
  // inside the parent, although the outer area has the bytes.
  const Bytes area =
      Concat({Attr(kInner, RawAttr(16, 1, U32(0))), Attr(kWord, U32(2)), Attr(kWord, U32(3))});
  // The first parent holds 8 bytes, a header and one word, but the header inside claims 16. The
  // area goes on with two more attributes of 8 bytes, so a walk bounded by the area instead of the
  // parent would accept the claim.
  AttributeWalker outer(area);
  Attribute attr;
  ASSERT_TRUE(outer.Next(&attr));
  EXPECT_EQ(attr.type, kInner);
  ASSERT_EQ(attr.data.size(), 8u);
  // The inner walker gets just the parent's data, and that span is its whole limit.
  AttributeWalker inner(attr.data);
  Attribute nested;
  EXPECT_FALSE(inner.Next(&nested));
  // Next returns false at a clean end as well, so the caller has to ask how the walk ended to tell
  // the two apart.
  EXPECT_TRUE(inner.Malformed());
  // The outer walk goes on after the parent.
  ASSERT_TRUE(outer.Next(&attr));
  EXPECT_EQ(attr.type, kWord);
  ASSERT_TRUE(outer.Next(&attr));
  // After the last attribute Next returns false, and the end is clean because the fault belonged
  // to the inner walker alone.
  EXPECT_FALSE(outer.Next(&attr));
  EXPECT_EQ(outer.End(), WalkEnd::kClean);
}

TEST(AttributeWriter, WritesWhatTheWalkReadsBack) {
  std::vector<uint8_t> out;
  // The writer appends to the vector it is given, so the result is read from there.
  AttributeWriter writer(out);
  writer.PutU32(kWord, 42);
  // BeginNested returns a handle that EndNested needs. What is put between the two calls belongs
  // to the nest, and its length isn't known before EndNested, so leaving that call out would leave
  // the parent's length wrong.
  const size_t nest = writer.BeginNested(kInner);
  writer.PutNulString(2, "ab");
  writer.EndNested(nest);
  writer.Put(kBlob, Bytes{1, 2, 3});
  // The nest's text carries its NUL, and the 3-byte binary is compared against an attribute built
  // by the helper, so lengths and padding have to agree too.
  EXPECT_EQ(out, Concat({Attr(kWord, U32(42)), Nested(kInner, Attr(2, Text("ab\0"s))),
                         Attr(kBlob, Bytes{1, 2, 3})}));
  Table attrs;
  ParseAttributes(out, kPolicy, &attrs);
  EXPECT_TRUE(attrs.Clean());
  // A nest is read in a second step: its bytes come from the outer table and are parsed with the
  // inner policy, into a table sized for the inner rules.
  AttributeSlots<kInnerRules.size()> inner;
  ParseAttributes(attrs.Bytes(kInner), kInnerPolicy, &inner);
  EXPECT_EQ(inner.String(2), "ab");
}

}  // namespace
}  // namespace corvane::kernel
