// The YAML decoder's lists and maps of text, strict sections and hidden
// values; its scalars and sections are covered through the configuration file.
#include "config/yaml_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using config::DecodeRules;
using config::UnknownKeys;
using config::YamlDocument;
using config::YamlField;

// A record with one field of each new kind, under a lenient and a strict section.
struct Record {
  // The defaults are non-empty so that a field left alone can be told from one that was emptied:
  // an absent key keeps {"default"}, while "list:" with a null value gives {}.
  YamlField::TextList list = {"default"};
  YamlField::TextMap map = {{"default", "x"}};
  bool flag = true;
  std::string text;

  // The fields hold pointers into this record, so decoding through them writes straight to its
  // members. The record must outlive the returned vector and stay at the same address while it is
  // in use.
  std::vector<YamlField> Fields() {
    return {
        {"list", &list},
        {"map", &map},
        {"lenient", std::vector<YamlField>{{"flag", &flag}}},
        {"strict", std::vector<YamlField>{{"text", &text}, {"inner", std::vector<YamlField>{}}},
         UnknownKeys::kRefuse},
    };
  }
};

// One row of the table: the YAML to decode, what the list and map must hold afterwards, and the
// exact error text.
struct DecodeCase {
  std::string name;
  std::string yaml;
  YamlField::TextList list;
  YamlField::TextMap map;
  std::string failure;  // "" when it decodes
  // Rows that leave this out get default rules, under which an unknown top-level key passes and a
  // message quotes the offending value.
  DecodeRules rules = {};
};

TEST(YamlDecode, ListsMapsAndStrictSections) {
  // These two repeat the defaults in Record and must change along with them. A row that names them
  // expects the field to be untouched.
  const YamlField::TextList kList = {"default"};
  const YamlField::TextMap kMap = {{"default", "x"}};
  const DecodeRules kStrict = {UnknownKeys::kRefuse, true};
  const std::vector<DecodeCase> cases = {
      {"absent", "other: 1\n", kList, kMap, ""},
      {"a list", "list: [a, 2, \"c d\", ~]\n", {"a", "2", "c d", ""}, kMap, ""},
      {"a block list", "list:\n  - a\n  - b\n", {"a", "b"}, kMap, ""},
      {"null empties", "list:\nmap: ~\n", {}, {}, ""},
      {"an empty list", "list: []\nmap: {}\n", {}, {}, ""},
      {"a map in the file's order",
       "map: {z: 1, a: two, m: ~}\n",
       kList,
       {{"z", "1"}, {"a", "two"}, {"m", ""}},
       ""},
      {"a repeated entry keeps its place and its last value",
       "map: {a: 1, b: 2, a: 3}\n",
       kList,
       {{"a", "3"}, {"b", "2"}},
       ""},
      {"a scalar is not a list", "list: abc\n", kList, kMap,
       "yaml: unmarshal errors: line 1: key \"list\": \"abc\" is not a sequence"},
      {"a collection in a list keeps the whole list",
       "list: [a, [b]]\nmap: {a: b}\n",
       kList,
       {{"a", "b"}},
       "yaml: unmarshal errors: line 1: key \"list\": a sequence is not text"},
      {"a collection in a map keeps the whole map", "map:\n  a: b\n  c: {d: e}\n", kList, kMap,
       "yaml: unmarshal errors: line 3: key \"c\": a mapping is not text"},
      {"a collection as a map key", "map: {[a]: b}\n", kList, kMap,
       "yaml: unmarshal errors: line 1: a sequence is not a key"},
      {"a list is not a map", "map: [a]\n", kList, kMap,
       "yaml: unmarshal errors: line 1: key \"map\": a sequence is not a mapping"},
      {"a lenient section passes over unknown keys", "lenient: {flag: no, other: 1}\n", kList, kMap,
       ""},
      {"a strict section refuses them", "strict:\n  text: a\n  other: 1\n", kList, kMap,
       "yaml: unmarshal errors: line 3: key \"other\": unknown key"},
      {"and in the sections below it", "strict:\n  inner:\n    deep: 1\n", kList, kMap,
       "yaml: unmarshal errors: line 3: key \"deep\": unknown key"},
      {"and refuses a repeated key", "strict:\n  text: a\n  text: b\n", kList, kMap,
       "yaml: unmarshal errors: line 3: key \"text\": repeated key"},
      {"a strict document",
       "list: [a]\nother: 1\n",
       {"a"},
       kMap,
       "yaml: unmarshal errors: line 2: key \"other\": unknown key",
       kStrict},
      {"a strict document refuses a key that is not a scalar", "[a]: 1\n", kList, kMap,
       "yaml: unmarshal errors: line 1: a sequence is not a key", kStrict},
      {"a strict document refuses a repeated map entry", "map: {a: 1, a: 2}\n", kList, kMap,
       "yaml: unmarshal errors: line 1: key \"a\": repeated key", kStrict},
      {"a repeated section in a strict document", "lenient: {}\nlenient: {}\n", kList, kMap,
       "yaml: unmarshal errors: line 2: key \"lenient\": repeated key", kStrict},
      {"hidden values",
       "list: secret\nlenient: {flag: hush}\nmap: ~\n",
       kList,
       {},
       "yaml: unmarshal errors: line 1: key \"list\": a scalar is not a sequence; "
       "line 2: key \"flag\": a scalar is not true or false",
       {UnknownKeys::kIgnore, false}},
      {"a hidden document",
       "just text\n",
       kList,
       kMap,
       "yaml: unmarshal errors: line 1: a scalar is not a mapping",
       {UnknownKeys::kIgnore, false}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since rows such as "absent" rely on the defaults still being
    // in place.
    Record r;
    const auto doc = YamlDocument::Parse(c.yaml);
    // Rows that expect a failure must still parse, because the expected text comes from Decode. A
    // parse error ends the whole test here, before doc is dereferenced.
    ASSERT_TRUE(doc) << doc.error().Text();
    const util::Result<void> decoded = doc->Decode(r.Fields(), c.rules);
    EXPECT_EQ(decoded ? "" : decoded.error().Text(), c.failure);
    // Checked after failures too, since a bad field does not stop the others: "list: [a,
    // [b]]\nmap: {a: b}\n" keeps the default list yet fills the map.
    EXPECT_EQ(r.list, c.list);
    EXPECT_EQ(r.map, c.map);
  }
}

TEST(YamlDecode, CheckGivesTheLineOfEveryItemAndEntry) {
  Record r;
  // A null value takes its key's line in a map and a strict section.
  const auto doc = YamlDocument::Parse(
      "list:\n  - a\n  - b\nmap:\n  k: v\n  \"x.y\": w\n  n:\nstrict:\n  text:\n  bad: 1\n");
  ASSERT_TRUE(doc);
  // No rules are passed, so the refusal of "bad" comes from the strict section's own kRefuse in
  // Fields().
  const YamlDocument::CheckResult checked = doc->Check(r.Fields());
  const std::map<std::string, int> want = {
      {"list", 2},  {"list[0]", 2}, {"list[1]", 3}, {"map", 5},         {"map.k", 5},
      {"map.n", 7}, {"map.x.y", 6}, {"strict", 9},  {"strict.text", 9},
  };
  EXPECT_EQ(checked.lines, want);
  // An assertion rather than an expectation, because indexing an empty vector below would be
  // undefined behaviour.
  ASSERT_EQ(checked.problems.size(), 1u);
  const config::YamlProblem& p = checked.problems[0];
  EXPECT_EQ(p.line, 10);
  // The path here is complete, whereas the messages from Decode name just the last key.
  EXPECT_EQ(p.path, "strict.bad");
  EXPECT_EQ(p.text, "unknown key");
  EXPECT_TRUE(p.unknownKey);
  EXPECT_FALSE(p.ignored);
}

}  // namespace
}  // namespace corvane
