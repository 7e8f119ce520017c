/*
 * Checks how references to lines are read out of a message and how two lists of them are united.
 * Each text in the table is searched behind a growing run of blanks, and the result must not
 * change. Whole vectors are compared, so the order and the absence of duplicates are checked too.
 */
#include "compression/line_references.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::compression {
namespace {

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
struct Case {
  std::string name;
  std::string text;
  std::vector<LineReference> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FindLineReferencesTest : public ::testing::TestWithParam<Case> {};

// Shifted by every offset within and across the 16-byte blocks the search tests at once.
TEST_P(FindLineReferencesTest, FindsAtEveryOffset) {
  for (std::size_t pad = 0; pad <= 40; ++pad) {
    EXPECT_EQ(find_line_references(std::string(pad, ' ') + GetParam().text), GetParam().expected)
        << "offset " << pad;
  }
}

// Only the last path component is kept, a single line has equal ends, and a column is dropped:
// main.cpp:12:5 gives 12 to 12.
INSTANTIATE_TEST_SUITE_P(
    Forms, FindLineReferencesTest,
    ::testing::Values(
        Case{"PathColonLine", "Why does src/app.py:150 raise?", {{"app.py", 150, 150}}},
        Case{"CompilerColumn", "main.cpp:12:5: error: expected ';'", {{"main.cpp", 12, 12}}},
        Case{"PythonFrame",
             "  File \"/home/dev/proj/models.py\", line 88, in save\n",
             {{"models.py", 88, 88}}},
        Case{"JavaFrame",
             "\tat com.acme.Billing.total(Billing.java:214)\n",
             {{"Billing.java", 214, 214}}},
        Case{"NodeFrame", "    at handler (/srv/app/routes/user.js:17:9)\n", {{"user.js", 17, 17}}},
        Case{"CSharpParenthesis", "Foo.cs(12,5): warning CS0168", {{"Foo.cs", 12, 12}}},
        Case{"BareLineWord", "The crash is on Line 42 of it.", {{"", 42, 42}}},
        Case{"LineRange", "look at lines 10-20 and lines 30 to 35", {{"", 10, 20}, {"", 30, 35}}},
        Case{"GithubAnchor", "see parser.rs#L40-L44", {{"parser.rs", 40, 44}}},
        Case{"DuplicatesRemovedSortedByLine",
             "a.py:9 b.py:2 b.py:2",
             {{"b.py", 2, 2}, {"a.py", 9, 9}}},
        Case{"NotReferences",
             "at 12:30 we met; ratio 3:4; http://host:8080/x; pipeline 3; inline 4; line: 5",
             {}},
        Case{"LineZeroIgnored", "line 0", {}},
        Case{"UpperCaseLineWord", "ERROR AT LINE 7", {{"", 7, 7}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(MergeLineReferencesTest, UnionSortedByLineWithoutDuplicates) {
  std::vector<LineReference> into = {{"a.py", 1, 1}};
  merge_line_references(into, {{"", 5, 5}, {"a.py", 1, 1}, {"", 1, 1}});
  EXPECT_EQ(into, (std::vector<LineReference>{{"", 1, 1}, {"a.py", 1, 1}, {"", 5, 5}}));
}

}  // namespace
}  // namespace quillfen::compression
