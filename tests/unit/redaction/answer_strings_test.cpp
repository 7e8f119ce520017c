// How the string values of an answer are read, for each protocol's answers and events: their
// escape depth, whether they are pieces of a streamed text, their keys and owners, the event a
// value makes alone, and text that is not JSON or nests too deep.
#include "redaction/answer_strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfen::redaction {
namespace {

// A copy of what the walker reports at one string. The accessors describe the current stop, so the
// values have to be taken before next() is called again.
struct Seen {
  std::string body;
  int depth = 1;
  bool streamed = false;
  bool finished = false;
  std::string key;  // of streamed values only
  std::vector<std::string> owners;
};

std::vector<Seen> strings_of(std::string_view json) {
  std::vector<Seen> out;
  AnswerStrings strings(json);
  while (const auto stop = strings.next()) {
    if (*stop != AnswerStrings::Stop::String) continue;
    Seen seen;
    // begin and end are offsets into the JSON text that leave out the quotes, and the body keeps
    // its escapes undecoded.
    seen.body = std::string(json.substr(strings.begin(), strings.end() - strings.begin()));
    seen.depth = strings.escape_depth();
    seen.streamed = strings.streamed();
    seen.finished = strings.finished();
    if (seen.streamed) {
      seen.key = strings.key();
      seen.owners = strings.owners();
    }
    out.push_back(std::move(seen));
  }
  return out;
}

// The one value whose body is `body`.
Seen value(std::string_view json, std::string_view body) {
  // The first match wins, so the tests give each value they look up a body that no other string in
  // the text has.
  for (Seen& seen : strings_of(json)) {
    if (seen.body == body) return seen;
  }
  // Marks the test as failed but does not stop it; the caller goes on with a default Seen.
  ADD_FAILURE() << "no value " << body << " in " << json;
  return {};
}

TEST(AnswerStrings, StreamedTextsOfEveryProtocolHaveStableKeysAndTheirOwners) {
  struct Case {
    const char* name;
    std::string json;
    std::string body;
    int depth;
    std::string key;
    std::vector<std::string> owners;
  };
  // A key is the path of member names, with [] for an array element and an object's index members
  // in braces. The first case has a single choice with index 1, and its key says {index=1}, not
  // its position 0. sequence_number stays out: it changes from event to event, and a key holding
  // it would not join the pieces of one text. Owners are the enclosing objects with index members,
  // outermost first. Where the member is just delta, the event type decides the depth: 2 for
  // function arguments, 1 for custom tool input.
  const Case cases[] = {
      {"chat content",
       R"({"id":"c","choices":[{"index":1,"delta":{"content":"T"},"finish_reason":null}]})",
       "T",
       1,
       ".choices[]{index=1}.delta.content",
       {".choices[]{index=1}"}},
      {"chat tool-call arguments",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"function":{"arguments":"A"}}]}}]})",
       "A",
       2,
       ".choices[]{index=0}.delta.tool_calls[]{index=2}.function.arguments",
       {".choices[]{index=0}", ".choices[]{index=0}.delta.tool_calls[]{index=2}"}},
      {"messages text_delta",
       R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"T"}})",
       "T",
       1,
       "{index=3}.delta.text",
       {"{index=3}"}},
      {"messages input_json_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"J"}})",
       "J",
       2,
       "{index=1}.delta.partial_json",
       {"{index=1}"}},
      {"responses output_text.delta",
       R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":1,"delta":"T"})",
       "T",
       1,
       "{output_index=0,content_index=1}.delta",
       {"{output_index=0,content_index=1}"}},
      {"responses function_call_arguments.delta",
       R"({"type":"response.function_call_arguments.delta","sequence_number":9,"item_id":"fc_1","output_index":2,"delta":"A"})",
       "A",
       2,
       "{output_index=2}.delta",
       {"{output_index=2}"}},
      {"responses custom tool input: free text",
       R"({"type":"response.custom_tool_call_input.delta","output_index":2,"delta":"P"})",
       "P",
       1,
       "{output_index=2}.delta",
       {"{output_index=2}"}},
      {"index members after the text, and spaces",
       R"({ "delta" : { "text" : "T" } , "index" : 4 })",
       "T",
       1,
       "{index=4}.delta.text",
       {"{index=4}"}},
  };
  for (const Case& c : cases) {
    const Seen seen = value(c.json, c.body);
    EXPECT_TRUE(seen.streamed) << c.name;
    EXPECT_EQ(seen.depth, c.depth) << c.name;
    EXPECT_EQ(seen.key, c.key) << c.name;
    EXPECT_EQ(seen.owners, c.owners) << c.name;
  }
}

TEST(AnswerStrings, WholeTextsAreNotStreamedAndJsonTextIsEscapedTwice) {
  // Under message instead of delta, so the content is not streamed; arguments is JSON text within
  // a string and has depth 2 here as well.
  const std::string chat =
      R"({"choices":[{"message":{"content":"C","tool_calls":[{"function":{"name":"N","arguments":"A"}}]}}]})";
  EXPECT_FALSE(value(chat, "C").streamed);
  EXPECT_EQ(value(chat, "C").depth, 1);
  EXPECT_EQ(value(chat, "N").depth, 1);
  EXPECT_EQ(value(chat, "A").depth, 2);
  const std::string responses =
      R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"A","name":"N"}})";
  EXPECT_EQ(value(responses, "A").depth, 2);
  EXPECT_FALSE(value(responses, "A").streamed);
  // The done event carries the same index members as its deltas, yet its text is the whole one and
  // not a piece to be joined.
  const std::string done =
      R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"T"})";
  EXPECT_FALSE(value(done, "T").streamed);
  // Member names are no values.
  EXPECT_EQ(strings_of(R"({"k":"v","arguments":{"x":"y"}})").size(), 2u);
}

TEST(AnswerStrings, AFinishingChoiceSaysItsTextEnds) {
  // finish_reason stands after the content, so the walker has to look past the value to know it;
  // null does not count as finished.
  EXPECT_TRUE(
      value(R"({"choices":[{"index":0,"delta":{"content":"T"},"finish_reason":"stop"}]})", "T")
          .finished);
  EXPECT_FALSE(
      value(R"({"choices":[{"index":0,"delta":{"content":"T"},"finish_reason":null}]})", "T")
          .finished);
}

TEST(AnswerStrings, AValueAloneKeepsWhatNamesItsPlaceAndDropsTheRest) {
  struct Case {
    std::string json;
    std::string body;
    std::string alone;  // with the value's body written as @
  };
  // Kept are the members that say where the value belongs, such as id, type and the index members.
  // Dropped are siblings such as role, finish_reason, usage and logprobs; in the last case the
  // array n goes while the scalar ok stays.
  const Case cases[] = {
      {R"({"id":"s","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":"f","choices":[{"index":0,"delta":{"role":"assistant","content":"T"},"logprobs":null,"finish_reason":null}],"usage":{"total_tokens":3}})",
       "T",
       R"({"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"@"}}]})"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"J"}})",
       "J",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"@"}})"},
      {R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"T","logprobs":[],"obfuscation":"xYz"})",
       "T",
       R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"@"})"},
      {R"({"delta":"T","index":2,"n":[1],"ok":true})", "T", R"({"delta":"@","index":2,"ok":true})"},
  };
  for (const Case& c : cases) {
    AnswerStrings strings(c.json);
    bool found = false;
    while (const auto stop = strings.next()) {
      if (*stop != AnswerStrings::Stop::String ||
          c.json.substr(strings.begin(), strings.end() - strings.begin()) != c.body) {
        continue;
      }
      // Asked while the walker stands on the value: the two halves surround its body and include
      // the quotes, so a replacement has to be escaped already.
      const auto [before, after] = strings.alone();
      EXPECT_EQ(before + "@" + after, c.alone);
      found = true;
    }
    // Without this, a body that never turned up would pass with nothing compared.
    EXPECT_TRUE(found) << c.json;
  }
}

TEST(AnswerStrings, ObjectsWithIndexMembersNameTheirAddress) {
  const std::string json = R"({"choices":[{"index":0,"delta":{}},{"index":1}],"usage":{}})";
  std::vector<std::string> addresses;
  AnswerStrings strings(json);
  while (const auto stop = strings.next()) {
    if (*stop == AnswerStrings::Stop::Object) addresses.push_back(strings.identified_address());
  }
  // One entry per object in the order they open: root, first choice, its delta, second choice,
  // usage. An object without an index member of its own gives an empty address, even inside one
  // that has it, as delta does.
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"", ".choices[]{index=0}", "", ".choices[]{index=1}", ""}));
}

TEST(AnswerStrings, TextThatIsNotJsonAndDeepNestingAreReadWithoutFailing) {
  // Quoted runs of text that is not JSON are values; an unclosed one ends the walk.
  const auto loose = strings_of(R"(x "a" y {"k": "b", ] "c)");
  // k is a member name and c is never closed, which leaves two.
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[0].body, "a");
  EXPECT_EQ(loose[1].body, "b");
  // In turn: nothing at all, closers without openers, a string cut short, a member without its
  // value, and a string ending in a lone backslash.
  for (const char* text : {"", "}}]]", "{\"", "{\"a\":", "[\"\\"})
    EXPECT_TRUE(strings_of(text).empty()) << text;
  // Below max_depth a value has no place: plain text, not streamed, escaped once.
  std::string deep = R"({"delta":)";
  // An arguments member gives depth 2 in the tests above; nested this far its place is no longer
  // tracked, so the name has no effect and the value counts as plain text.
  for (std::size_t i = 0; i < 2 * AnswerStrings::max_depth; ++i) deep += R"({"arguments":)";
  deep += R"("A")";
  // One brace more than the loop opened, for the object around delta.
  deep += std::string(2 * AnswerStrings::max_depth + 1, '}');
  const Seen seen = value(deep, "A");
  EXPECT_FALSE(seen.streamed);
  EXPECT_EQ(seen.depth, 1);
}

}  // namespace
}  // namespace quillfen::redaction
