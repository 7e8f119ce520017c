// compress_text block by block: what each kind of block becomes, and what stays prose.
#include "compression/text_compressor.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::compression {
namespace {

// "prefix1suffix\n" ... "prefixNsuffix\n" for i in [from, to].
std::string numbered_lines(const std::string& prefix, int from, int to,
                           const std::string& suffix = "", const std::string& ending = "\n") {
  std::string out;
  // Both bounds are inclusive, and a range whose start lies above its end gives an empty string.
  // The line ending is a separate argument so that the same lines can be built with "\r\n".
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + suffix + ending;
  return out;
}

// The listing cases rely on two ranges sharing their lines: paths(1, 20) is exactly the head of
// paths(1, 21), so the expected text can be built from a shorter range.
std::string paths(int from, int to, const std::string& ending = "\n") {
  return numbered_lines("src/module_", from, to, ".py", ending);
}

// A fenced block of code lines "line_<i> = <i>" for i in [1, n].
std::string code_lines(int from, int to) {
  // Callers add the fence or file tags themselves, so an expected text can be joined from two
  // ranges with a marker between them. Starting at 1 makes the number in a line equal to its
  // position in the block.
  return numbered_lines("value_", from, to, " = compute()");
}

struct Case {
  // Becomes the GoogleTest parameter name, so it may hold just letters, digits and underscores and
  // must be unique within its suite.
  std::string name;
  std::string input;
  std::string expected;  // equal to input: unchanged
  // Changes the default Settings before the text is compressed. A case that gives three values
  // gets this empty function and so runs on the defaults.
  std::function<void(Settings&)> configure = [](Settings&) {};
};

// GoogleTest finds this overload through the argument's type. Without it a failing case would be
// printed as raw bytes instead of by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompressTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompressTextTest, Compresses) {
  const Case& c = GetParam();
  Settings settings;
  c.configure(settings);
  const CompressionResult result = compress_text(c.input, settings);
  // A case has no flag of its own for "unchanged": repeating the input as the expected text says
  // it, and the flag in the result must agree.
  EXPECT_EQ(result.changed, c.input != c.expected);
  // The result's text is read just when something changed, so these cases do not pin what it holds
  // for an unchanged input.
  EXPECT_EQ(result.changed ? result.text : c.input, c.expected);
  if (!result.changed) {
    // An unchanged text must not count a block of any kind, even if one was recognised but stayed
    // within its limit.
    for (const KindStats& k : result.by_kind) EXPECT_EQ(k.blocks, 0u);
  }
}

// The leading newline puts a blank line between the block before it and the question. The wording
// holds no line number, so it does not keep extra lines in the file cases.
const std::string question = "\nWhich of these should I look at first for the parser bug?\n";
const std::string long_prose = [] {
  std::string s;
  for (int i = 0; i < 80; ++i) {
    // The run of x goes from none to six and starts again, so two neighbouring lines always differ
    // in more than their number and do not look like one repeated line.
    s += "Paragraph line " + std::to_string(i) + " explains a different thing about the design " +
         std::string(static_cast<std::size_t>(i % 7), 'x') + ".\n";
  }
  return s;
}();

// The expected text repeats the input to say that nothing changes, and the sizes matter. The 40
// bare numbers and 24 bare words exceed the 20 entries a listing may show, the unclosed fence
// holds 80 lines against a limit of 50, and ten table rows are more than the four similar lines
// that the Repetition suite shows being collapsed. It is therefore the content that keeps these
// whole, not their length. The three retry lines are one short of such a run.
INSTANTIATE_TEST_SUITE_P(
    Prose, CompressTextTest,
    ::testing::Values(
        Case{"EmptyText", "", ""}, Case{"LongProseUnchanged", long_prose, long_prose},
        Case{"BareNumbersAreProse", numbered_lines("", 1, 40), numbered_lines("", 1, 40)},
        Case{"UnclosedFenceIsProse", "```python\n" + long_prose, "```python\n" + long_prose},
        Case{"ColumnOfBareWordsIsProse",
             std::string("alpha\nbeta\ngamma\ndelta\nepsilon\n"
                         "zeta\neta\ntheta\niota\nkappa\nlambda\n"
                         "mu\nnu\nxi\nomicron\npi\nrho\nsigma\ntau\n"
                         "upsilon\nphi\nchi\npsi\nomega\n"),
             "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\niota\nkappa\nlambda\nmu\nnu\nxi"
             "\n"
             "omicron\npi\nrho\nsigma\ntau\nupsilon\nphi\nchi\npsi\nomega\n"},
        Case{"DiffHeaderWithoutHunkIsProse",
             "diff --git a/x.py b/x.py\nI did not paste the rest.\n",
             "diff --git a/x.py b/x.py\nI did not paste the rest.\n"},
        Case{"TableOfFiguresIsNotRepetition",
             numbered_lines("| run ", 1, 10, " | 12.5 ms | 300 MB/s |"),
             numbered_lines("| run ", 1, 10, " | 12.5 ms | 300 MB/s |")},
        Case{"RowsOfMeasurementsAreNotRepetition",
             numbered_lines("Run ", 1, 8, ": 12.5 ms, 410.2 MB/s"),
             numbered_lines("Run ", 1, 8, ": 12.5 ms, 410.2 MB/s")},
        Case{"ThreeEqualLinesAreProse", numbered_lines("Retrying connection attempt ", 1, 3),
             numbered_lines("Retrying connection attempt ", 1, 3)}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The first number is the size of the original listing and the second the number of entries that
// remain. The marker stands before the kept entries, not where the cut is.
const std::string marker21 = "[Output truncated: 21 lines -> showing first 20]\n";

// The default limit is 20 entries: 20 pass untouched and 21 are cut to 20. Text before and after
// the listing stays and is not counted. The marker takes the line ending of the block, hence
// "\r\n" in the CRLF case. In the tree the root "." is an entry too, so 1 + 3 + 3 rows give 7, and
// a limit of 2 leaves the root and the first file.
INSTANTIATE_TEST_SUITE_P(
    Listing, CompressTextTest,
    ::testing::Values(
        Case{"AtLimitUnchanged", paths(1, 20), paths(1, 20)},
        Case{"OnlyAListingKeepsMarkerAndFirstEntries", paths(1, 21), marker21 + paths(1, 20)},
        Case{"QuestionAfterListingKept", "Here is `find src`:\n" + paths(1, 30) + question,
             "Here is `find src`:\n[Output truncated: 30 lines -> showing first 20]\n" +
                 paths(1, 20) + question},
        Case{
            "CrlfKept", paths(1, 21, "\r\n") + "why?",
            "[Output truncated: 21 lines -> showing first 20]\r\n" + paths(1, 20, "\r\n") + "why?"},
        Case{"LimitFromSettings", paths(1, 6),
             "[Output truncated: 6 lines -> showing first 5]\n" + paths(1, 5),
             [](Settings& s) { s.max_listing_entries = 5; }},
        Case{"TreeRows",
             ".\n" + numbered_lines("\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 file_", 1, 3, ".txt") +
                 numbered_lines("\xE2\x94\x82   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 nested_", 1, 3,
                                ".rs"),
             "[Output truncated: 7 lines -> showing first "
             "2]\n.\n\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 file_1.txt\n",
             [](Settings& s) { s.max_listing_entries = 2; }},
        Case{"GitStatusShort", " M src/a.cpp\nM  src/b.cpp\n?? notes.md\nR  old.c -> new.c\n",
             "[Output truncated: 4 lines -> showing first 1]\n M src/a.cpp\n",
             [](Settings& s) { s.max_listing_entries = 1; }},
        Case{"DuRows", "4.0K\t./a\n12M\t./build\n16M\t.\n",
             "[Output truncated: 3 lines -> showing first 1]\n4.0K\t./a\n",
             [](Settings& s) { s.max_listing_entries = 1; }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Three kinds of date column: ISO date and time, month day time, month day year.
const std::string ls_long =
    "total 12\n"
    "-rw-r--r--  1 dev staff   211 2024-03-05 09:12 a b.txt\n"
    "drwxr-xr-x  2 dev staff  4096 Mar  5 09:12 src\n"
    "-rw-r--r--  1 dev staff 18211 Mar  5  2023 README.md\n";
// The "total 12" line counts as one of the four lines. With a limit of 3 the README row is
// therefore cut in each case below, and its month, day and year column never reaches an expected
// text.
const std::string ls_marker = "[Output truncated: 4 lines -> showing first 3]\ntotal 12\n";

// The two settings work independently: by default sizes stay and timestamps go. A dropped column
// takes its padding with it, while the padding of a kept size remains. The name "a b.txt" shows
// that a space in a file name must not be taken for a column break.
INSTANTIATE_TEST_SUITE_P(
    LongFormatColumns, CompressTextTest,
    ::testing::Values(
        Case{"TimestampsDroppedByDefault", ls_long,
             ls_marker +
                 "-rw-r--r--  1 dev staff   211 a b.txt\ndrwxr-xr-x  2 dev staff  4096 src\n",
             [](Settings& s) { s.max_listing_entries = 3; }},
        Case{"SizesDroppedTimestampsKept", ls_long,
             ls_marker + "-rw-r--r--  1 dev staff 2024-03-05 09:12 a b.txt\n"
                         "drwxr-xr-x  2 dev staff Mar  5 09:12 src\n",
             [](Settings& s) {
               s.max_listing_entries = 3;
               s.include_file_sizes = false;
               s.include_timestamps = true;
             }},
        Case{"BothDropped", ls_long,
             ls_marker + "-rw-r--r--  1 dev staff a b.txt\ndrwxr-xr-x  2 dev staff src\n",
             [](Settings& s) {
               // Timestamps are left at their default, which drops them, so turning sizes off is
               // enough to lose both columns.
               s.max_listing_entries = 3;
               s.include_file_sizes = false;
             }},
        Case{"BothKept", ls_long, ls_marker + ls_long.substr(9, ls_long.rfind("-rw") - 9),
             [](Settings& s) {
               // The expected rows are cut out of the input: 9 is the length of "total 12" with
               // its newline, and the last "-rw" is where the README row begins.
               s.max_listing_entries = 3;
               s.include_timestamps = true;
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

const std::string fence_open = "```python\n";
const std::string fence_close = "```\n";

INSTANTIATE_TEST_SUITE_P(
    FileContent, CompressTextTest,
    ::testing::Values(
        Case{"AtLimitUnchanged", fence_open + code_lines(1, 50) + fence_close + question,
             fence_open + code_lines(1, 50) + fence_close + question},
        Case{"HeadAndTailAroundMarker", fence_open + code_lines(1, 60) + fence_close + question,
             fence_open + code_lines(1, 25) + "[Output truncated: lines 26-35 cut]\n" +
                 code_lines(36, 60) + fence_close + question},
        Case{"OddLimitKeepsMoreHead", "~~~~\n" + code_lines(1, 10) + "~~~~\n",
             "~~~~\n" + code_lines(1, 2) + "[Output truncated: lines 3-9 cut]\n" +
                 code_lines(10, 10) + "~~~~\n",
             [](Settings& s) { s.max_lines_per_file = 3; }},
        Case{"ReferencedLineKeptWithContext",
             fence_open + code_lines(1, 60) + fence_close + "Why does app.py:29 fail?\n",
             fence_open + code_lines(1, 32) + "[Output truncated: lines 33-35 cut]\n" +
                 code_lines(36, 60) + fence_close + "Why does app.py:29 fail?\n"},
        Case{"ReferenceSplitsTheGap",
             "<file path=\"src/app.py\">\n" + code_lines(1, 40) + "</file>\nSee line 20.\n",
             "<file path=\"src/app.py\">\n" + code_lines(1, 5) +
                 "[Output truncated: lines 6-16 cut]\n" + code_lines(17, 23) +
                 "[Output truncated: lines 24-35 cut]\n" + code_lines(36, 40) +
                 "</file>\nSee line 20.\n",
             [](Settings& s) { s.max_lines_per_file = 10; }},
        Case{"ReferenceToAnotherFileIgnored",
             "<file_content path=\"src/app.py\">\n" + code_lines(1, 40) +
                 "</file_content>\nSee other.py:20.\n",
             "<file_content path=\"src/app.py\">\n" + code_lines(1, 5) +
                 "[Output truncated: lines 6-35 cut]\n" + code_lines(36, 40) +
                 "</file_content>\nSee other.py:20.\n",
             [](Settings& s) { s.max_lines_per_file = 10; }},
        Case{"NumberedContentMappedByItsNumbers",
             "```\n" + numbered_lines("  ", 101, 140, "\xE2\x86\x92x = 1") +
                 "```\nCheck line 120.\n",
             "```\n" + numbered_lines("  ", 101, 105, "\xE2\x86\x92x = 1") +
                 "[Output truncated: lines 6-16 cut]\n" +
                 numbered_lines("  ", 117, 123, "\xE2\x86\x92x = 1") +
                 "[Output truncated: lines 24-35 cut]\n" +
                 numbered_lines("  ", 136, 140, "\xE2\x86\x92x = 1") + "```\nCheck line 120.\n",
             [](Settings& s) { s.max_lines_per_file = 10; }},
        Case{"ExcerptWithSkippingNumbers",
             "```\n" + numbered_lines("", 10, 19, "\ty = 2") +
                 numbered_lines("", 500, 519, "\ty = 2") + "```\nWhy does line 510 fail?\n",
             "```\n" + numbered_lines("", 10, 14, "\ty = 2") +
                 "[Output truncated: lines 6-17 cut]\n" + numbered_lines("", 507, 513, "\ty = 2") +
                 "[Output truncated: lines 25-25 cut]\n" + numbered_lines("", 515, 519, "\ty = 2") +
                 "```\nWhy does line 510 fail?\n",
             [](Settings& s) { s.max_lines_per_file = 10; }},
        Case{"LongerClosingFenceInside", "````md\n```\n" + code_lines(1, 8) + "```\n````\n",
             "````md\n```\n[Output truncated: lines 2-9 cut]\n```\n````\n",
             [](Settings& s) { s.max_lines_per_file = 2; }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A diff of `files` files with `hunks` one-line hunks each.
std::string diff_of(int files, int hunks) {
  std::string out;
  for (int f = 1; f <= files; ++f) {
    // The name is written with the a/ and b/ prefixes in the headers, while the marker in the
    // expected texts names the file without them.
    const std::string name = "src/f" + std::to_string(f) + ".c";
    out += "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n--- a/" +
           name + "\n+++ b/" + name + "\n";
    // Hunk numbers start again at 1 for each file. The text must stay identical to that of
    // hunk_of, because expected results are joined from both.
    for (int h = 1; h <= hunks; ++h) {
      out += "@@ -" + std::to_string(h * 10) + ",2 +" + std::to_string(h * 10) +
             ",2 @@ int main()\n context\n-old " + std::to_string(h) + "\n+new " +
             std::to_string(h) + "\n";
    }
  }
  return out;
}

std::string hunk_of(int h) {
  return "@@ -" + std::to_string(h * 10) + ",2 +" + std::to_string(h * 10) +
         ",2 @@ int main()\n context\n-old " + std::to_string(h) + "\n+new " + std::to_string(h) +
         "\n";
}

// The hunk limit is shared by the files of one diff and spent in order: with 3 allowed and two
// hunks per file, the first file keeps both, the second one, the third none. File headers stay
// even when no hunk does. In the SQL case "--- old comment" is a removed line that starts with two
// dashes; the counts in "-1,2 +1,1" place it inside the hunk.
INSTANTIATE_TEST_SUITE_P(
    Diff, CompressTextTest,
    ::testing::Values(
        Case{"AtLimitUnchanged", diff_of(2, 5) + question, diff_of(2, 5) + question},
        Case{"HeadersKeptHunksCutPerFile", diff_of(3, 2) + question,
             diff_of(1, 2) +
                 "diff --git a/src/f2.c b/src/f2.c\nindex 1111111..2222222 100644\n--- a/src/f2.c\n"
                 "+++ b/src/f2.c\n" +
                 hunk_of(1) +
                 "[Output truncated: 1 hunks of src/f2.c cut]\n"
                 "diff --git a/src/f3.c b/src/f3.c\nindex 1111111..2222222 100644\n--- a/src/f3.c\n"
                 "+++ b/src/f3.c\n[Output truncated: 2 hunks of src/f3.c cut]\n" +
                 question,
             [](Settings& s) { s.max_diff_hunks = 3; }},
        Case{"RemovedLineLookingLikeAHeaderStaysInItsHunk",
             "--- a/x.sql\n+++ b/x.sql\n@@ -1,2 +1,1 @@\n--- old comment\n keep\n"
             "@@ -9,1 +8,1 @@\n-a\n+b\n",
             "--- a/x.sql\n+++ b/x.sql\n@@ -1,2 +1,1 @@\n--- old comment\n keep\n"
             "[Output truncated: 1 hunks of x.sql cut]\n",
             [](Settings& s) { s.max_diff_hunks = 1; }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A run keeps its first and last line and the marker counts those between, so six lines give "4
// more times" and four give 2. Lines that differ just in a counter or in their timestamp belong to
// one run. The last line keeps its own ending, or its lack of one.
INSTANTIATE_TEST_SUITE_P(
    Repetition, CompressTextTest,
    ::testing::Values(
        Case{"ProgressLines",
             "npm install\n" + numbered_lines("Downloading chunk ", 1, 6, " of 6 at 0x7ffd12 ms") +
                 "done\n",
             "npm install\nDownloading chunk 1 of 6 at 0x7ffd12 ms\n"
             "[Output truncated: previous line repeated 4 more times]\n"
             "Downloading chunk 6 of 6 at 0x7ffd12 ms\ndone\n"},
        Case{"TimeStampedLogSpam",
             numbered_lines("2024-05-01T10:00:0", 1, 5, "Z WARN pool exhausted, retrying", "\r\n"),
             "2024-05-01T10:00:01Z WARN pool exhausted, retrying\r\n"
             "[Output truncated: previous line repeated 3 more times]\r\n"
             "2024-05-01T10:00:05Z WARN pool exhausted, retrying\r\n"},
        Case{"UnterminatedLastLineStaysUnterminated",
             "\tat Foo.recurse(Foo.java:12)\n\tat Foo.recurse(Foo.java:12)\n"
             "\tat Foo.recurse(Foo.java:12)\n\tat Foo.recurse(Foo.java:12)",
             "\tat Foo.recurse(Foo.java:12)\n"
             "[Output truncated: previous line repeated 2 more times]\n"
             "\tat Foo.recurse(Foo.java:12)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CompressTextTest, StatsCountShortenedBlocksByKind) {
  // Both blocks exceed their default limits, 30 entries against 20 and 60 lines against 50. The
  // blank line keeps them apart.
  const std::string text = paths(1, 30) + "\n" + fence_open + code_lines(1, 60) + fence_close;
  const CompressionResult result = compress_text(text, Settings{});
  ASSERT_TRUE(result.changed);
  EXPECT_EQ(result.of(BlockKind::Listing).blocks, 1u);
  EXPECT_EQ(result.of(BlockKind::File).blocks, 1u);
  EXPECT_EQ(result.of(BlockKind::Diff).blocks, 0u);
  // The size covers the whole listing as it came in, without the blank line that follows it.
  EXPECT_EQ(result.of(BlockKind::Listing).bytes_before, paths(1, 30).size());
  // The saving is a net figure, since the inserted markers count against the bytes removed.
  EXPECT_EQ(result.bytes_cut(), text.size() - result.text.size());
}

// A message in parts: the question in one part points into the file pasted in another.
TEST(CompressTextTest, ReferencesFromElsewhereInTheMessageKeepLines) {
  const std::string file = fence_open + code_lines(1, 60) + fence_close;
  // The fence names no file, so the reference to app.py applies to it. A block with a path of its
  // own ignores references to another file, as the FileContent cases show.
  const auto refs = find_line_references("What is wrong at app.py:40?");
  Settings settings;
  settings.max_lines_per_file = 10;
  const CompressionResult result = compress_text(file, settings, refs);
  ASSERT_TRUE(result.changed);
  EXPECT_NE(result.text.find("value_40 = compute()\n"), std::string::npos);
  EXPECT_NE(result.text.find("[Output truncated: lines 6-36 cut]\n"), std::string::npos);
  EXPECT_EQ(compress_text(file, settings).text.find("value_40 ="), std::string::npos);
}

}  // namespace
}  // namespace quillfen::compression
