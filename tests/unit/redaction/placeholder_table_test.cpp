// Numbered placeholders: numbering in order of first sight, the same secret the same number,
// lookup, and how much of a text's end could still grow into a placeholder.
#include "redaction/placeholder_table.hpp"

#include <gtest/gtest.h>

namespace quillfen::redaction {
namespace {

TEST(PlaceholderTable, NumbersSecretsInOrderAndTheSameSecretKeepsItsNumber) {
  PlaceholderTable table;
  EXPECT_EQ(table.placeholder("github-token", "A-value"), "[REDACTED:github-token#1]");
  EXPECT_EQ(table.placeholder("password", "B-value"), "[REDACTED:password#2]");
  EXPECT_EQ(table.placeholder("github-token", "A-value"), "[REDACTED:github-token#1]");
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.secret_for("[REDACTED:password#2]"), nullptr);
  EXPECT_EQ(*table.secret_for("[REDACTED:password#2]"), "B-value");
  EXPECT_EQ(table.secret_for("[REDACTED:password#3]"), nullptr);
  EXPECT_EQ(table.secret_for("[REDACTED:password]"), nullptr);
}

TEST(PlaceholderTable, PendingPrefixIsOnlyWhatCouldStillBecomeAPlaceholder) {
  PlaceholderTable table;
  table.placeholder("github-token", "A-value");
  table.placeholder("password", "B-value");
  struct Case {
    std::string_view text;
    std::size_t pending;
  };
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"see [", 1},
      {"see [REDAC", 6},
      {"see [REDACTED:github-token#", 23},
      {"see [REDACTED:github-token#1", 24},
      {"see [REDACTED:github-token#1]", 0},  // complete: nothing to wait for
      {"see [REDACTED:gitlab", 0},           // no placeholder of this request starts so
      {"a [b [REDACTED:pass", 14},
      {"[x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(table.pending_prefix_length(c.text), c.pending) << c.text;
  EXPECT_EQ(PlaceholderTable().pending_prefix_length("see ["), 0u);
}

}  // namespace
}  // namespace quillfen::redaction
