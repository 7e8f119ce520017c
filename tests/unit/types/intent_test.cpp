/*
 * Pins down the text forms of the intent, route and role enums and the way message content is
 * turned into searchable text. Intents are checked in both directions, from loosely cased input to
 * a value and from a value to its name and back, while routes and roles are only written out. For
 * messages, the text parts are joined by newlines, and both the emptiness check and the substring
 * search are tested against that joined form. The tests are mostly tables of input and expected
 * result, share no changing state and can run in any order.
 */
#include "types/intent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/chat.hpp"

namespace quillfen::types {
namespace {

TEST(IntentFromStr, UpperCasesThenMatchesExactly) {
  struct Case {
    std::string text;
    Intent intent;
  };
  // Case is folded but nothing else is: blanks are not trimmed, and a hyphen or a space does not
  // stand in for the underscore. "SimpleCode" becomes "SIMPLECODE", which is accepted beside
  // "SIMPLE_CODE". The long s row needs Unicode upper-casing, as an ASCII-only version would leave
  // that letter alone and give Unknown.
  const Case cases[] = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"\u017Fhell", Intent::Shell},  // LATIN SMALL LETTER LONG S upper-cases to S
      {"simple_code", Intent::SimpleCode},
      {"SIMPLE_CODE", Intent::SimpleCode},
      {"simplecode", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"simple-code", Intent::Unknown},
      {"SIMPLE CODE", Intent::Unknown},
      {"debug", Intent::Debug},
      {"Architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"meta", Intent::Meta},
      {"vision", Intent::Vision},
      {" SHELL", Intent::Unknown},
      {"SHELL ", Intent::Unknown},
      {"", Intent::Unknown},
      {"UNKNOWN", Intent::Unknown},
      {"unknown", Intent::Unknown},
      {"SHELLS", Intent::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(intent_from_str(c.text), c.intent) << c.text;
}

TEST(IntentText, EveryValueHasItsName) {
  // A new intent has to be added here by hand, since the loop below sees only the listed values.
  const std::vector<std::pair<Intent, std::string>> names = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) {
    EXPECT_EQ(to_string(intent), name);
    // The text form reads back as the same intent (UNKNOWN included, by falling through).
    EXPECT_EQ(intent_from_str(name), intent) << name;
  }
}

TEST(RouteText, LowerCaseFormAndUpperCaseName) {
  struct Case {
    Route route;
    const char* text;
    const char* upper;
  };
  const Case cases[] = {
      {Route::LocalOnly, "local_only", "LOCAL_ONLY"},
      {Route::LocalThenRemote, "local_then_remote", "LOCAL_THEN_REMOTE"},
      {Route::RemoteOnly, "remote_only", "REMOTE_ONLY"},
      {Route::Cached, "cached", "CACHED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.route), c.text);
    EXPECT_EQ(upper_name(c.route), c.upper);
  }
  // Checked at compile time, so a wider underlying type for Route breaks the build instead of
  // failing a test run.
  static_assert(sizeof(Route) == 1);
}

TEST(MessageRoleText, LowerCaseNames) {
  EXPECT_EQ(to_string(MessageRole::System), "system");
  EXPECT_EQ(to_string(MessageRole::User), "user");
  EXPECT_EQ(to_string(MessageRole::Assistant), "assistant");
  EXPECT_EQ(to_string(MessageRole::Tool), "tool");
}

// Lets the tables write a braced list of parts, and makes parts({}) a list with no entries, as
// opposed to an empty text or no content.
MessageContent parts(std::vector<ContentPart> list) { return MessageContent(std::move(list)); }

const ContentPart image = ImageUrlPart{ImageUrl{"http://example/a.png", std::nullopt}};

TEST(MessageContentText, JoinsTextPartsAndSkipsImages) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string text;
    bool empty;
  };
  // An image adds neither text nor a separator, so a, image, b gives "a\nb" with one newline.
  // Emptiness does not follow from the text: two images give "" but count as content, and two
  // empty text parts give "\n", the separator alone.
  const Case cases[] = {
      {"TextForm", MessageContent("hello\nworld"), "hello\nworld", false},
      {"EmptyText", MessageContent(""), "", true},
      {"TextImageText", parts({TextPart{"a"}, image, TextPart{"b"}}), "a\nb", false},
      {"OnlyImages", parts({image, image}), "", false},
      {"NoParts", parts({}), "", true},
      {"EmptyTextParts", parts({TextPart{""}, TextPart{""}}), "\n", false},
      {"NoContent", MessageContent::none(), "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.text) << c.name;
    EXPECT_EQ(c.content.is_empty(), c.empty) << c.name;
  }
}

TEST(MessageContentContains, ExactCaseSensitiveSubstring) {
  // The search runs over the joined text, so "a\nb" is found across the part boundary, while "ab"
  // is not because the newline lies between.
  const MessageContent mixed = parts({TextPart{"a"}, image, TextPart{"b"}});
  EXPECT_TRUE(mixed.contains("a\nb"));
  EXPECT_TRUE(mixed.contains("b"));
  EXPECT_FALSE(mixed.contains("A"));
  EXPECT_FALSE(mixed.contains("ab"));
  EXPECT_FALSE(mixed.contains("example"));  // image URLs are not text
  // An empty needle matches even where there is no text at all, as the next two checks show.
  EXPECT_TRUE(mixed.contains(""));
  EXPECT_TRUE(MessageContent("").contains(""));
  EXPECT_TRUE(parts({}).contains(""));
  EXPECT_TRUE(MessageContent("Straße").contains("aß"));
  // Would match only if the search folded case, since ß upper-cases to SS.
  EXPECT_FALSE(MessageContent("Straße").contains("STRASSE"));
}

}  // namespace
}  // namespace quillfen::types
