/*
 * Feeds single lines to the functions that recognise listing entries, fences, file tags, rows of
 * figures, table rows and printed line numbers, and checks what each reports. Listing entries run
 * as a table through a parameterised test, since the hard part there is telling names from data;
 * the other functions have plain tests. The number checks work in two steps: normalize_numbers
 * writes the normalised line into the caller's string and returns counts, and is_row_of_figures
 * judges by those counts.
 */
#include "compression/line_classifier.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillfen::compression {
namespace {

// Strong is for lines that show by their form that they are entries, such as a slash, a leading
// dot or a mode column. Weak is for a bare word that may as well be data, and None for anything
// else.
struct EntryCase {
  std::string line;
  EntryStrength expected;
};

// GoogleTest finds this function through the namespace of EntryCase, so it must stay in the same
// one. The quotes make leading blanks and the empty line visible in a failure.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ListingEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ListingEntryTest, Classifies) {
  EXPECT_EQ(classify_listing_entry(GetParam().line).strength, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ListingEntryTest,
    ::testing::Values(
        // find, git ls-files, ls -1, ls -F
        EntryCase{"./src/main.cpp", EntryStrength::Strong},
        EntryCase{"tests/unit/a_test.cpp", EntryStrength::Strong},
        EntryCase{".gitignore", EntryStrength::Strong}, EntryCase{"build/", EntryStrength::Strong},
        EntryCase{"run.sh*", EntryStrength::Strong}, EntryCase{".", EntryStrength::Strong},
        EntryCase{"Makefile", EntryStrength::Weak},
        // ls -l, du, git status --short, tree
        EntryCase{"total 48", EntryStrength::Strong},
        EntryCase{"-rw-r--r--@ 1 dev  staff  1.2K Jan  3 14:02 notes.md", EntryStrength::Strong},
        EntryCase{"lrwxrwxrwx 1 root root 7 2024-01-01 10:00:00.000000000 +0000 bin -> usr/bin",
                  EntryStrength::Strong},
        EntryCase{"12K\tsrc/http", EntryStrength::Strong},
        EntryCase{" M src/a.cpp", EntryStrength::Strong},
        EntryCase{"?? new file.txt", EntryStrength::None},  // blanks in a name: not sure
        EntryCase{"\xE2\x94\x82\xC2\xA0\xC2\xA0 \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 x.h",
                  EntryStrength::Strong},
        EntryCase{"|   `-- util.js", EntryStrength::Strong},
        // prose, code, numbers
        EntryCase{"Why does this fail?", EntryStrength::None},
        EntryCase{"    return value;", EntryStrength::None}, EntryCase{"1234", EntryStrength::None},
        EntryCase{"---", EntryStrength::None},
        EntryCase{"https://example.com/a.html", EntryStrength::None},
        EntryCase{"src/app.py:12: error", EntryStrength::None},
        EntryCase{"drwxr-xr-x is a mode", EntryStrength::None},
        EntryCase{"", EntryStrength::None},
        // rows of data: never entries, or at most a bare word
        EntryCase{"North,2024-01,widget,120,5400.50", EntryStrength::None},
        EntryCase{"12\tNorth\t340\t512", EntryStrength::None},
        EntryCase{"12\tNorth", EntryStrength::None},
        EntryCase{"requests==2.31.0", EntryStrength::None},
        EntryCase{"alice.smith@example.com", EntryStrength::None},
        EntryCase{"PATH=/usr/local/bin:/usr/bin", EntryStrength::None},
        EntryCase{"react@18.2.0", EntryStrength::None},
        EntryCase{"v1.2.3", EntryStrength::Weak}, EntryCase{"12.5ms", EntryStrength::Weak},
        // ... while real paths with such characters still are
        EntryCase{"node_modules/@types/node/index.d.ts", EntryStrength::Strong},
        EntryCase{"include/c++/12/vector", EntryStrength::Strong},
        EntryCase{"4.0K\t./My Documents", EntryStrength::Strong}));

TEST(FenceTest, OpeningsAndClosings) {
  EXPECT_EQ(fence_opening("```python")->info, "python");
  // Up to three leading blanks are allowed, and the length of the run is reported because a
  // closing fence must be at least as long as its opening.
  EXPECT_EQ(fence_opening("   ~~~~ js title=\"a.js\"")->length, 4u);
  EXPECT_FALSE(fence_opening("    ```"));  // indented code, not a fence
  EXPECT_FALSE(fence_opening("``` a`b"));  // backtick in a backtick fence's info
  EXPECT_FALSE(fence_opening("``"));
  // The result is the length of the run, or 0 when the line does not close a fence of the given
  // character. Trailing blanks are accepted, trailing text is not.
  EXPECT_EQ(fence_closing_length("````  ", '`'), 4u);
  EXPECT_EQ(fence_closing_length("``` x", '`'), 0u);
  EXPECT_EQ(fence_closing_length("~~~", '`'), 0u);
}

TEST(FileTagTest, OpeningsAndClosings) {
  // The path comes from either a path or a name attribute. A tag with neither still opens a file,
  // with an empty path, so an empty path does not mean that there was no tag.
  EXPECT_EQ(file_tag_opening("<file path=\"src/a.py\">")->path, "src/a.py");
  EXPECT_EQ(file_tag_opening("  <file_content name='b.rs'>")->path, "b.rs");
  EXPECT_EQ(file_tag_opening("<attachment>")->path, "");
  // A tag that is closed on its own line has no content lines after it, so it does not count as an
  // opening.
  EXPECT_FALSE(file_tag_opening("<file path=\"a\">inline content</file>"));
  EXPECT_FALSE(file_tag_opening("<file path=\"a\"/>"));
  EXPECT_FALSE(file_tag_opening("<div>"));
  EXPECT_EQ(file_tag_closing(" </file_content> "), std::optional<std::size_t>(1));
  EXPECT_FALSE(file_tag_closing("</div>"));
}

TEST(NormalizeNumbersTest, NumbersHashesAndTimesAreIgnored) {
  std::string a;
  std::string b;
  // GET, items, took and ms make 3 + 5 + 4 + 2 = 14. The letters inside 0x7ffd and a3f9c2 belong
  // to the numbers and are not counted.
  EXPECT_EQ(normalize_numbers("12:00:01.5 GET /items/17 took 3ms (0x7ffd, a3f9c2)", a).letters,
            14u);  // GET items took ms
  // The time, the item, the duration and both hexadecimal values differ, yet the results are
  // equal, so log lines that vary only in such values compare as repeats.
  normalize_numbers("09:59:59.0 GET /items/2 took 150ms (0x1, 77ab12)", b);
  EXPECT_EQ(a, b);
  normalize_numbers("GET /users/2", b);
  EXPECT_NE(a, b);
}

TEST(RowOfFiguresTest, NumbersOutweighLetters) {
  std::string out;
  EXPECT_TRUE(is_row_of_figures(normalize_numbers("Run 3: 12.5 ms, 410.2 MB/s", out)));
  // The timestamp alone brings 14 digits, but the words after it have 25 letters, so the line
  // counts as a message.
  EXPECT_FALSE(is_row_of_figures(
      normalize_numbers("2024-05-01T10:00:01Z WARN pool exhausted, retrying", out)));
  EXPECT_FALSE(is_row_of_figures(normalize_numbers("Downloading chunk 3 of 9", out)));
}

TEST(TableRowTest, RowsOfFigures) {
  EXPECT_TRUE(is_table_row("| p50 | 1.2 ms |"));
  EXPECT_TRUE(is_table_row("a\t1\t2"));
  EXPECT_TRUE(is_table_row("2024-01-01,server-a,12.5,13.1"));
  // A comma and a number are not enough: this is a sentence, while the row above has four fields
  // without blanks after the commas.
  EXPECT_FALSE(is_table_row("Retrying, waiting 5 seconds"));
}

TEST(LineNumberPrefixTest, Forms) {
  EXPECT_EQ(line_number_prefix("   150\xE2\x86\x92    def f():"),
            std::optional<std::uint64_t>(150));
  EXPECT_EQ(line_number_prefix("  7\tint x;"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(line_number_prefix("12 | x"), std::optional<std::uint64_t>(12));
  // A number followed by just a blank is ordinary text; an arrow, a tab or a bar has to follow it.
  EXPECT_FALSE(line_number_prefix("150 apples"));
  EXPECT_FALSE(line_number_prefix("x = 1"));
}

}  // namespace
}  // namespace quillfen::compression
