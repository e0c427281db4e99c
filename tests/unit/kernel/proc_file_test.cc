/*
 * Checks the layers that read /proc text: LineScanner cuts lines, ReadProcFile reads a bounded
 * amount, and the two splitters take a line apart. ScanAll drains a scanner into a Scanned, so a
 * scanner over memory and one over an open ProcFile can be held to the same lines and error. Tests
 * that need files build their own ProcTree.
 */
#include "kernel/proc_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_tree.h"

namespace corvane::kernel {
namespace {

using test::ProcTree;

struct Scanned {
  std::vector<std::string> lines;
  std::string error;  // "" when the scan ended without a failure
};

// Asks for the error only once Scan() has returned false. Lines cut before a failure are kept:
// "a\n" followed by a too long line gives {"a"} and the error text.
Scanned ScanAll(LineScanner& sc) {
  Scanned out;
  while (sc.Scan()) out.lines.emplace_back(sc.Text());
  if (sc.error()) out.error = sc.error()->Text();
  return out;
}

TEST(LineScanner, CutsLinesDropsCarriageReturnsAndLimitsLength) {
  const std::string longest(kMaxLineBytes - 1, 'a');  // with its "\n": exactly the limit
  const std::string tooLong(kMaxLineBytes, 'b');
  const std::string tooLongMsg = "line longer than 65536 bytes";
  struct Case {
    std::string in;
    std::vector<std::string> lines;
    std::string error;
  };
  // 65535 letters plus "\n" just fit; with "\r\n" they make 65537 bytes and fail, as do 65536
  // letters with no "\n" at all. Of several CRs at a line end only the last is dropped. The nul
  // case passes explicit lengths because a string built from the bare literal would stop at the
  // nul.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"\n", {""}, ""},
      {"a\nb\n", {"a", "b"}, ""},
      {"a\nlast", {"a", "last"}, ""},
      {"a\r\nb\r", {"a", "b"}, ""},
      {"a\r\r\n", {"a\r"}, ""},
      {"x\n\ny\n", {"x", "", "y"}, ""},
      {"in\rside\n", {"in\rside"}, ""},
      {longest + "\n" + "z", {longest, "z"}, ""},
      {"a\n" + tooLong + "\nc\n", {"a"}, tooLongMsg},
      {tooLong, {}, tooLongMsg},
      {longest + "\r\n", {}, tooLongMsg},  // the CR counts towards the limit
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}, ""},
  };
  ProcTree tree;
  for (const auto& c : cases) {
    LineScanner mem(c.in);
    const Scanned fromBytes = ScanAll(mem);
    EXPECT_EQ(fromBytes.lines, c.lines) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(fromBytes.error, c.error);

    // The same bytes read from a file in chunks give the same lines.
    tree.Write("f", c.in);
    auto file = ProcFile::Open(tree.Path("f"));
    ASSERT_TRUE(file);
    LineScanner disk(*file);
    const Scanned fromFile = ScanAll(disk);
    EXPECT_EQ(fromFile.lines, c.lines);
    EXPECT_EQ(fromFile.error, c.error);
  }
}

TEST(LineScanner, ManyLinesAcrossReadChunks) {
  std::string in;
  std::vector<std::string> want;
  // The lines add up to 208890 bytes, over three times the line limit, so the limit must apply to
  // each line and not to the whole input.
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i));
    in += want.back() + "\n";
  }
  ProcTree tree;
  tree.Write("big", in);
  auto file = ProcFile::Open(tree.Path("big"));
  ASSERT_TRUE(file);
  LineScanner sc(*file);
  const Scanned got = ScanAll(sc);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.lines, want);
}

TEST(ReadProcFile, BoundsTheReadAndKeepsSystemErrors) {
  ProcTree tree;
  tree.Write("f", std::string(100000, 'x'));
  tree.MakeDir("dir");
  // A limit below the file size shortens the content without an error.
  EXPECT_EQ(ReadProcFile(tree.Path("f"), 70000)->size(), 70000u);
  EXPECT_EQ(ReadProcFile(tree.Path("f"), 1 << 20)->size(), 100000u);

  const auto missing = ReadProcFile(tree.Path("none"), 10);
  EXPECT_EQ(missing.error().Text(), "open " + tree.Path("none") + ": no such file or directory");
  EXPECT_TRUE(util::IsNotExist(missing.error()));

  // Opening a directory succeeds and only the read fails, so the text starts with "read" instead
  // of "open".
  const auto dir = ReadProcFile(tree.Path("dir"), 10);
  EXPECT_EQ(dir.error().Text(), "read " + tree.Path("dir") + ": is a directory");
  EXPECT_FALSE(util::IsNotExist(dir.error()));
}

TEST(Split, SpacesAndFields) {
  using V = std::vector<std::string_view>;
  // SplitSpaces cuts at every single space, so neighbouring or trailing spaces give empty parts;
  // SplitFields takes a run of blanks, CR included, as one separator.
  EXPECT_EQ(SplitSpaces("Tcp: a  b"), (V{"Tcp:", "a", "", "b"}));
  EXPECT_EQ(SplitSpaces(""), (V{""}));
  EXPECT_EQ(SplitSpaces("a "), (V{"a", ""}));
  EXPECT_EQ(SplitFields("  Ip6InReceives \t 12  \r"), (V{"Ip6InReceives", "12"}));
  EXPECT_EQ(SplitFields(" \t "), V{});
}

}  // namespace
}  // namespace corvane::kernel
