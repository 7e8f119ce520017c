/*
 * Checks how chat completion bodies are turned into records and how request records are written
 * back as JSON. Failure tables pin the error kind and text, with its line and column; round-trip
 * tables pin the exact bytes the encoder writes for a decoded request. The remaining tests look at
 * single record fields, at the number format for 32-bit floats and at responses, which are only
 * decoded here. The small builders for bodies put a fixed prefix before the variable part, and the
 * expected columns include that prefix's length, so changing a builder shifts the expectations of
 * its users.
 */
#include "types/chat_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quillfen::types {
namespace {

using Kind = DecodeError::Kind;

// Builds a request body around a messages array and extra top-level members.
std::string body(std::string_view messages, std::string_view extra = "") {
  // The prefix is 24 bytes long, so `messages` starts at column 25, and with `[]` as messages the
  // extra text starts at column 27. For example, `,"stream":"yes"` then ends at column 41, the
  // position the StreamString case expects.
  std::string out = R"({"model":"m","messages":)";
  out += messages;
  // The extra text is inserted as it is and must bring its own leading comma. Nothing is checked
  // or escaped, which is what lets the failure cases build duplicate members and wrong types.
  out += extra;
  out += '}';
  return out;
}

// Wraps the text of one function object in a single-element `tools` array. The wrapper adds 40
// bytes after column 26, so the function object starts at column 67; the 19 bytes of
// `{"description":"d"}` therefore end at column 85, as ToolWithoutName expects.
std::string with_tool(std::string_view function) {
  return body("[]", std::string(R"(,"tools":[{"type":"function","function":)") +
                        std::string(function) + "}]");
}

// One rejected body with everything the decoder has to say about it. Path, reason and position are
// held together in one message, so a change to any of them fails the case.
struct FailureCase {
  // Becomes the suffix of the generated test's name, so it must be unique within its instantiation
  // and consist of letters, digits or underscores; GoogleTest refuses other names.
  const char* name;
  std::string body;
  Kind kind;
  std::string message;
};

// Found by GoogleTest through argument-dependent lookup when it prints the parameter. Without it
// the framework would fall back to dumping the bytes of the struct, as FailureCase has no stream
// operator.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the parameter type to the test body and to the table that
// instantiates it.
class DecodeFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Runs once for each row of the table below. A body that is wrongly accepted ends the test at the
// first assertion, since there is no error to inspect then.
TEST_P(DecodeFailureTest, ReportsKindPathReasonAndPosition) {
  const FailureCase& c = GetParam();
  const auto result = decode_chat_request(c.body);
  ASSERT_FALSE(result.has_value()) << c.body;
  EXPECT_EQ(result.error().kind, c.kind) << c.body;
  // Compares the whole text, not a part of it, so the wording and the position count as part of
  // the decoder's contract.
  EXPECT_EQ(result.error().message, c.message) << c.body;
}

// Already written the way the encoder writes it: `role` before `content`, with no white space.
// This lets the same text serve as input and as the expected output of a null-dropping round trip.
const std::string user_x = R"([{"role":"user","content":"x"}])";

// Columns count bytes from 1. A wrong value is reported at its last byte: in ContentNull the
// `null` ends at column 54. A missing field is reported at the closing brace of its object, and a
// duplicate at the end of the second key, as in DuplicateTopLevel at column 20. A first value of
// null still makes the second one a duplicate. When several values are wrong, the first is
// reported, as ToolDescriptionNumber shows. SyntaxWinsOverSchema requires the text to be read on
// after a schema failure, because a later syntax failure takes precedence over it.
INSTANTIATE_TEST_SUITE_P(
    Request, DecodeFailureTest,
    ::testing::Values(
        // Schema failures: path of the offending value, fixed texts, end of the value.
        FailureCase{"ContentNull", R"({"model":"m","messages":[{"role":"user","content":null}]})",
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 54"},
        FailureCase{"EmptyObject", "{}", Kind::Schema, "missing field `model` at line 1 column 2"},
        FailureCase{"MissingMessages", R"({"model":"m"})", Kind::Schema,
                    "missing field `messages` at line 1 column 13"},
        FailureCase{"StreamString", body("[]", R"(,"stream":"yes")"), Kind::Schema,
                    "stream: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
        FailureCase{"DuplicateTopLevel", R"({"model":"a","model":"b","messages":[]})", Kind::Schema,
                    "duplicate field `model` at line 1 column 20"},
        FailureCase{"DuplicateInMessage", body(R"([{"role":"user","content":"x","content":"y"}])"),
                    Kind::Schema, "messages[0]: duplicate field `content` at line 1 column 63"},
        FailureCase{"DuplicateOfNullOptional", body("[]", R"(,"temperature":null,"temperature":1)"),
                    Kind::Schema, "duplicate field `temperature` at line 1 column 59"},
        FailureCase{"RoleCapitalised", body(R"([{"role":"User","content":"x"}])"), Kind::Schema,
                    "messages[0].role: unknown variant `User`, expected one of `system`, `user`, "
                    "`assistant`, `tool`, `developer`, `function` at line 1 column 39"},
        FailureCase{"RoleDeveloperCapitalised", body(R"([{"role":"Developer","content":"x"}])"),
                    Kind::Schema,
                    "messages[0].role: unknown variant `Developer`, expected one of `system`, "
                    "`user`, `assistant`, `tool`, `developer`, `function` at line 1 column 44"},
        FailureCase{"RoleNumber", body(R"([{"role":5,"content":"x"}])"), Kind::Schema,
                    "messages[0].role: invalid type: integer `5`, expected enum MessageRole at "
                    "line 1 column 34"},
        FailureCase{"MissingRole", body(R"([{"content":"x"}])"), Kind::Schema,
                    "messages[0]: missing field `role` at line 1 column 40"},
        FailureCase{"MissingContent", body(R"([{"role":"user","tool_calls":[]}])"),
                    Kind::Schema, "messages[0]: missing field `content` at line 1 column 56"},
        // Only an assistant message may go without content; the role may follow the content.
        FailureCase{"ToolContentNullBeforeRole",
                    body(R"([{"content":null,"role":"tool","tool_call_id":"c"}])"), Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 40"},
        FailureCase{"SystemContentMissing", body(R"([{"role":"system","name":"n"}])"),
                    Kind::Schema, "messages[0]: missing field `content` at line 1 column 53"},
        FailureCase{"AssistantContentNumber", body(R"([{"role":"assistant","content":1}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 56"},
        FailureCase{"MessageNull", body("[null]"), Kind::Schema,
                    "messages[0]: invalid type: null, expected struct ChatMessage at line 1 "
                    "column 29"},
        FailureCase{"MessagesObject", body("{}"), Kind::Schema,
                    "messages: invalid type: map, expected a sequence at line 1 column 26"},
        FailureCase{"ModelArray", R"({"model":["a"]})", Kind::Schema,
                    "model: invalid type: sequence, expected a string at line 1 column 14"},
        FailureCase{"ModelObject", R"({"model":{"a":1}})", Kind::Schema,
                    "model: invalid type: map, expected a string at line 1 column 16"},
        FailureCase{"TopLevelString", R"("x")", Kind::Schema,
                    "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 "
                    "column 3"},
        FailureCase{"ContentNumber", body(R"([{"role":"user","content":7}])"), Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 51"},
        FailureCase{"ContentObject", body(R"([{"role":"user","content":{"text":"a"}}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 62"},
        FailureCase{"PartUnknownType",
                    body(R"([{"role":"user","content":[{"type":"txt","text":"a"}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 77"},
        FailureCase{"PartWithoutType", body(R"([{"role":"user","content":[{"text":"a"}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 64"},
        FailureCase{"ImagePartWithoutUrl",
                    body(R"([{"role":"user","content":[{"type":"image_url","image_url":{}}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 87"},
        FailureCase{
            "ToolCallWithoutArguments",
            body(
                R"([{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}])"),
            Kind::Schema,
            "messages[0].tool_calls[0].function: missing field `arguments` at line 1 "
            "column 123"},
        FailureCase{"StopNumberElement", body("[]", R"(,"stop":["a",1])"), Kind::Schema,
                    "stop[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
        FailureCase{"StopNullElement", body("[]", R"(,"stop":[null])"), Kind::Schema,
                    "stop[0]: invalid type: null, expected a string at line 1 column 39"},
        FailureCase{"StopNumber", body("[]", R"(,"stop":5)"), Kind::Schema,
                    "stop: invalid type: integer `5`, expected a string or a sequence at line 1 "
                    "column 35"},
        FailureCase{"StopObject", body("[]", R"(,"stop":{"s":"x"})"), Kind::Schema,
                    "stop: invalid type: map, expected a string or a sequence at line 1 column 43"},
        // The new roles and parts take only what the API takes.
        FailureCase{"DeveloperContentNull", body(R"([{"role":"developer","content":null}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 59"},
        FailureCase{"FunctionContentMissing", body(R"([{"role":"function","name":"f"}])"),
                    Kind::Schema, "messages[0]: missing field `content` at line 1 column 55"},
        FailureCase{"PartVideo",
                    body(R"([{"role":"user","content":[{"type":"video","video":{"url":"u"}}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 88"},
        FailureCase{"PartTypeCapitalised",
                    body(R"([{"role":"user","content":[{"type":"File","file":{"file_id":"f"}}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 90"},
        FailureCase{"FilePartWithoutFile",
                    body(R"([{"role":"user","content":[{"type":"file","file_id":"f"}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 81"},
        FailureCase{"FilePartFileString",
                    body(R"([{"role":"user","content":[{"type":"file","file":"a.pdf"}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 82"},
        FailureCase{"FilePartFilenameNumber",
                    body(R"([{"role":"user","content":[{"type":"file","file":{"filename":1}}]}])"),
                    Kind::Schema,
                    "messages[0].content: data did not match any variant of untagged enum "
                    "MessageContent at line 1 column 89"},
        FailureCase{
            "InputAudioWithoutFormat",
            body(R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA"}}]}])"),
            Kind::Schema,
            "messages[0].content: data did not match any variant of untagged enum MessageContent "
            "at line 1 column 102"},
        FailureCase{
            "InputAudioDataNull",
            body(
                R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":null,"format":"wav"}}]}])"),
            Kind::Schema,
            "messages[0].content: data did not match any variant of untagged enum MessageContent "
            "at line 1 column 117"},
        FailureCase{"MaxTokensNegative", body("[]", R"(,"max_tokens":-1)"), Kind::Schema,
                    "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        FailureCase{"MaxTokensFraction", body("[]", R"(,"max_tokens":1.5)"), Kind::Schema,
                    "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 "
                    "column 43"},
        FailureCase{"MaxTokensIntegralFloat", body("[]", R"(,"max_tokens":1.0)"), Kind::Schema,
                    "max_tokens: invalid type: floating point `1.0`, expected u32 at line 1 "
                    "column 43"},
        FailureCase{"MaxTokensExponent", body("[]", R"(,"max_tokens":1e5)"), Kind::Schema,
                    "max_tokens: invalid type: floating point `100000.0`, expected u32 at line 1 "
                    "column 43"},
        FailureCase{"MaxTokensTooLarge", body("[]", R"(,"max_tokens":4294967296)"), Kind::Schema,
                    "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 "
                    "column 50"},
        FailureCase{"MaxTokensString", body("[]", R"(,"max_tokens":"5")"), Kind::Schema,
                    "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 43"},
        FailureCase{"TemperatureBool", body("[]", R"(,"temperature":true)"), Kind::Schema,
                    "temperature: invalid type: boolean `true`, expected f32 at line 1 column 45"},
        FailureCase{"TemperatureStringEscaped", body("[]", R"(,"temperature":"a\"b\n")"),
                    Kind::Schema,
                    "temperature: invalid type: string \"a\\\"b\\n\", expected f32 at line 1 "
                    "column 49"},
        FailureCase{"ToolWithoutName", with_tool(R"({"description":"d"})"), Kind::Schema,
                    "tools[0].function: missing field `name` at line 1 column 85"},
        FailureCase{"DuplicateParameters",
                    with_tool(R"({"name":"f","parameters":{},"parameters":{}})"), Kind::Schema,
                    "tools[0].function: duplicate field `parameters` at line 1 column 106"},
        FailureCase{"KeptMemberDoesNotHideDuplicateField",
                    body(R"([{"role":"user","x":1,"content":"a","y":2,"content":"b"}])"),
                    Kind::Schema, "messages[0]: duplicate field `content` at line 1 column 75"},
        FailureCase{
            "ToolDescriptionNumber",
            body(
                "[]",
                R"(,"tools":[{"type":"function","function":{"name":"f","description":1,"parameters":{}}},{"type":"function","function":{"name":"g","description":2,"parameters":{}}}])"),
            Kind::Schema,
            "tools[0].function.description: invalid type: integer `1`, expected a string "
            "at line 1 column 93"},
        FailureCase{"ToolWithoutType", body("[]", R"(,"tools":[{"function":{}}])"), Kind::Schema,
                    "tools[0].function: missing field `name` at line 1 column 50"},
        FailureCase{"ToolChoiceTypeOnly", body("[]", R"(,"tool_choice":{"type":"function"})"),
                    Kind::Schema,
                    "tool_choice: data did not match any variant of untagged enum ToolChoice at "
                    "line 1 column 60"},
        FailureCase{"ToolChoiceNumber", body("[]", R"(,"tool_choice":3)"), Kind::Schema,
                    "tool_choice: data did not match any variant of untagged enum ToolChoice at "
                    "line 1 column 42"},
        FailureCase{"StreamOptionsEmpty", body("[]", R"(,"stream_options":{})"), Kind::Schema,
                    "stream_options: missing field `include_usage` at line 1 column 46"},
        FailureCase{"MultiLine", "{\n  \"model\": \"m\",\n  \"messages\": [\n    1\n  ]\n}",
                    Kind::Schema,
                    "messages[0]: invalid type: integer `1`, expected struct ChatMessage at line "
                    "4 column 5"},
        // Syntax failures: where the parser stopped.
        FailureCase{"Empty", "", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
        FailureCase{"Blank", "  \n", Kind::Syntax, "EOF while parsing a value at line 2 column 0"},
        FailureCase{"NotJson", "x", Kind::Syntax, "expected value at line 1 column 1"},
        FailureCase{"EndsAfterMember", R"({"model":"m",)", Kind::Syntax,
                    "EOF while parsing an object at line 1 column 13"},
        FailureCase{"EndsAfterColon", R"({"model":)", Kind::Syntax,
                    "EOF while parsing a value at line 1 column 9"},
        FailureCase{"EndsInString", R"({"model":"m)", Kind::Syntax,
                    "EOF while parsing a string at line 1 column 11"},
        FailureCase{"EndsInArray", R"({"model":"m","messages":[)", Kind::Syntax,
                    "EOF while parsing a list at line 1 column 25"},
        FailureCase{"TrailingGarbage", R"({"model":"m","messages":[]} x)", Kind::Syntax,
                    "trailing characters at line 1 column 29"},
        FailureCase{"TrailingComma", R"({"model":"m",})", Kind::Syntax,
                    "key must be a string at line 1 column 14"},
        FailureCase{"MissingColon", R"({"model" "m"})", Kind::Syntax,
                    "expected `:` at line 1 column 10"},
        FailureCase{"MissingComma", R"({"model":"m" "messages":[]})", Kind::Syntax,
                    "expected `,` or `}` at line 1 column 14"},
        FailureCase{"BadLiteral", R"({"stream":tru})", Kind::Syntax,
                    "expected ident at line 1 column 11"},
        FailureCase{"LeadingZero", R"({"max_tokens":01})", Kind::Syntax,
                    "invalid number at line 1 column 16"},
        FailureCase{"LoneLeadingSurrogate", R"({"model":"\ud800"})", Kind::Syntax,
                    "lone surrogate in hex escape at line 1 column 17"},
        FailureCase{"LoneTrailingSurrogate", R"({"model":"\udc00 and more text"})", Kind::Syntax,
                    "lone surrogate in hex escape at line 1 column 12"},
        FailureCase{"BadEscape", R"({"model":"\x"})", Kind::Syntax,
                    "invalid escape at line 1 column 12"},
        FailureCase{"RawControlCharacter", "{\"model\":\"a\tb\"}", Kind::Syntax,
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 12"},
        FailureCase{"InvalidUtf8", "{\"model\":\"a\xff\"}", Kind::Syntax,
                    "invalid UTF-8 in string at line 1 column 12"},
        FailureCase{"TruncatedUtf8", "{\"model\":\"a\xc3\"}", Kind::Syntax,
                    "invalid UTF-8 in string at line 1 column 12"},
        FailureCase{"SyntaxWinsOverSchema", R"({"model":1,)", Kind::Syntax,
                    "EOF while parsing an object at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// The deep value sits under an unknown key, so the limit has to hold for members that are merely
// kept, not just for modelled ones. The two halves bracket the limit without fixing it.
TEST(DecodeChatRequest, NestingBeyondLimitIsASyntaxFailure) {
  // Opens 200 arrays inside the top-level object, 201 levels in all, and closes them properly. The
  // text is well-formed JSON, so depth is the only reason to refuse it.
  const std::string deep = body("[]", ",\"x\":" + std::string(200, '[') + std::string(200, ']'));
  const auto result = decode_chat_request(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Syntax);
  // rfind with position 0 tests for a prefix. The column is left open because it depends on the
  // exact depth at which the parser gives up.
  EXPECT_EQ(result.error().message.rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << result.error().message;

  // With 100 arrays inside the object the depth is 101, which has to be accepted. Lowering the
  // limit below that breaks this half.
  const std::string nested = body("[]", ",\"x\":" + std::string(100, '[') + std::string(100, ']'));
  EXPECT_TRUE(decode_chat_request(nested).has_value());
}

// The top-level object closes only with the last byte, so no shorter prefix is complete JSON. A
// cut that also lacks `messages` or ends within a tool must still be reported as unfinished text
// and not as a missing field.
TEST(DecodeChatRequest, EveryTruncationOfAValidBodyIsASyntaxFailure) {
  // Combines strings, an escape, a fraction, nested arrays and objects and the literals `true` and
  // `null`, so that the cuts fall inside each kind of token, for example after `0.` or between a
  // backslash and its `n`.
  const std::string full = body(
      R"([{"role":"user","content":[{"type":"text","text":"a\nb"},{"type":"image_url","image_url":{"url":"u"}}]}])",
      R"(,"temperature":0.5,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":[1,true,null]}}}],"stop":["x"])");
  // The control for the loop: if the full body were malformed, its prefixes would fail for the
  // wrong reason and the test would prove nothing.
  ASSERT_TRUE(decode_chat_request(full).has_value());
  // Starts with the empty text and stops one byte short of the full body, which is the one length
  // that decodes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto result = decode_chat_request(std::string_view(full).substr(0, n));
    ASSERT_FALSE(result.has_value()) << n;
    EXPECT_EQ(result.error().kind, Kind::Syntax) << n;
    EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos) << n;
  }
}

// Reads values back through the record's typed fields, which the round-trip tables do not do:
// there, a value stored in the wrong field could still be written out correctly.
TEST(DecodeChatRequest, ReadsEveryField) {
  // The line breaks and indentation inside the raw strings are JSON white space between tokens.
  // 4294967295 is the largest value of an unsigned 32-bit integer and must be accepted, while
  // MaxTokensTooLarge refuses the next one.
  const auto result = decode_chat_request(body(
      R"([{"role":"system","content":"s"},
          {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"http://i","detail":"low"}},{"type":"text","text":"b"}]},
          {"role":"assistant","content":"","name":"n","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},
          {"role":"tool","content":"r","tool_call_id":"c1"}])",
      R"(,"temperature":0.7,"top_p":1,"max_tokens":4294967295,"stream":true,
         "stream_options":{"include_usage":false},"tool_choice":"auto","stop":["a","b"])"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const ChatCompletionRequest& r = *result;
  EXPECT_EQ(r.model, "m");
  // Has to be an ASSERT, as the lines below index the messages up to 3.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, MessageRole::System);
  EXPECT_EQ(r.messages[1].role, MessageRole::User);
  EXPECT_EQ(r.messages[2].role, MessageRole::Assistant);
  EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
  ASSERT_TRUE(r.messages[1].content.is_parts());
  const auto& parts = r.messages[1].content.parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "a");
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url, (ImageUrl{"http://i", std::string("low")}));
  // The text parts are joined with a newline and the image between them adds nothing, not even an
  // empty line: `a`, image, `b` gives `a\nb`.
  EXPECT_EQ(r.messages[1].content.text_content(), "a\nb");
  EXPECT_EQ(r.messages[2].name, "n");
  ASSERT_TRUE(r.messages[2].tool_calls.has_value());
  // `arguments` is a JSON string that itself holds JSON. Decoding removes one layer of escaping,
  // from `{\"x\":1}` to `{"x":1}`, and leaves the result as text without parsing it.
  EXPECT_EQ((*r.messages[2].tool_calls)[0],
            (ToolCall{"c1", "function", ToolCallFunction{"f", R"({"x":1})"}}));
  EXPECT_EQ(r.messages[3].tool_call_id, "c1");
  // An exact comparison is intended. The decimal text must end up as the same float the compiler
  // makes of `0.7f`; a neighbouring float would fail here and would also be written with more
  // digits.
  EXPECT_EQ(r.temperature, 0.7f);
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.stream, true);
  // An explicit `false` is a present value and must not be folded into an absent `stream_options`.
  EXPECT_EQ(r.stream_options, StreamOptions{false});
  // The string form is stored as a string alternative, apart from the object form that
  // ToolChoiceObjectForm covers, so each can be written back in the form it came in.
  EXPECT_EQ(r.tool_choice, ToolChoice(std::string("auto")));
  EXPECT_EQ(r.stop, StopSequences(std::vector<std::string>{"a", "b"}));
}

// For modelled optional fields a null carries no information of its own. The exception among the
// members tested here is a tool's `parameters`, where null is itself a value.
TEST(DecodeChatRequest, NullAndAbsentOptionalsGiveTheSameRecord) {
  const auto absent = decode_chat_request(body(user_x));
  // Sets the optional members of both the message and the request to null, so the rule is checked
  // at both levels.
  const auto nulls = decode_chat_request(body(
      R"([{"role":"user","content":"x","name":null,"tool_call_id":null,"tool_calls":null}])",
      R"(,"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null)"));
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  // Equality also requires that the nulls were not stored as kept members. Unknown members do keep
  // their nulls, as `refusal` does in the KeptAtEveryLevel case.
  EXPECT_EQ(*absent, *nulls);
  // The encoder leaves absent fields out instead of writing nulls, so the result shrinks back to
  // the minimal body.
  EXPECT_EQ(encode_chat_request(*nulls), body(user_x));
}

// Unknown members are stored with the object they appeared in: `x` belongs to the inner function
// and `y` to the choice itself. Collecting both in one place would move one of them to another
// level when writing.
TEST(DecodeChatRequest, ToolChoiceObjectForm) {
  const auto result = decode_chat_request(
      body("[]", R"(,"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2})"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // KeptMembers holds the raw member text, key included and without surrounding braces, ready to
  // be written after the modelled fields of the same object.
  EXPECT_EQ(result->tool_choice,
            ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"f", KeptMembers{R"("x":1)"}},
                                        KeptMembers{R"("y":2)"}}));
}

// The decoder stores a tool's parameters as raw text and does not interpret them, so even values
// that make no sense as a schema have to pass.
TEST(DecodeChatRequest, ParametersMayBeAnyValueIncludingNull) {
  // `null` is the important entry: it must give a present value with the text `null`, where other
  // optional fields would end up absent.
  for (const std::string value : {"null", "{}", "[]", "\"s\"", "12", "true"}) {
    const auto result = decode_chat_request(
        with_tool(R"({"name":"f","description":"d","parameters":)" + value + "}"));
    ASSERT_TRUE(result.has_value()) << value;
    ASSERT_TRUE((*result->tools)[0].function.parameters.has_value()) << value;
    // The samples contain no white space, so the stored text equals the input byte for byte. Where
    // there is white space between tokens it is removed, as ParametersVerbatim shows.
    EXPECT_EQ((*result->tools)[0].function.parameters->raw, value);
  }
}

// Shows two ways to be absent: `description` is null and `parameters` is missing. Had `parameters`
// been null as well, it would have a value.
TEST(DecodeChatRequest, ToolWithoutParametersOrDescription) {
  const auto result = decode_chat_request(with_tool(R"({"name":"f","description":null})"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const ToolFunction& function = (*result->tools)[0].function;
  EXPECT_EQ(function.name, "f");
  EXPECT_FALSE(function.description.has_value());
  EXPECT_FALSE(function.parameters.has_value());
}

// An assistant message that only calls tools has no content: null and absent both read as
// none, which is empty text for every reader, whichever member comes first.
TEST(DecodeChatRequest, AssistantWithoutContent) {
  // A complete member without leading or trailing comma, so it can be placed first or last in the
  // message. Its function name `f` is used further down to show that searching the content does
  // not look into tool calls.
  const std::string call =
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])";
  // Covers null after the role, null before the role and no content with the role last. Whether
  // missing content is allowed depends on the role, so the decoder cannot decide on it before it
  // has seen the rest of the message. The same null before the role `tool` is refused in
  // ToolContentNullBeforeRole.
  for (const std::string& message :
       {R"({"role":"assistant","content":null,)" + call + "}",
        R"({"content":null,"role":"assistant",)" + call + "}",
        R"({)" + call + R"(,"role":"assistant"})"}) {
    const auto result = decode_chat_request(body("[" + message + "]"));
    ASSERT_TRUE(result.has_value()) << message << ": " << result.error().message;
    const MessageContent& content = result->messages[0].content;
    // None is a third state beside text and parts, not an empty string. The encoder depends on the
    // difference: none is written as null, while an empty string stays `""`.
    EXPECT_TRUE(content.is_none()) << message;
    EXPECT_FALSE(content.is_text());
    EXPECT_FALSE(content.is_parts());
    EXPECT_TRUE(content.is_empty());
    EXPECT_EQ(content.text_content(), "");
    // The empty string is found in any text, including the empty one, so having no content must
    // not turn this into false.
    EXPECT_TRUE(content.contains(""));
    EXPECT_FALSE(content.contains("f"));
    // text_view takes a buffer from its caller. It is declared as a separate variable so that it
    // outlives the view being compared.
    std::string storage;
    EXPECT_EQ(content.text_view(storage), "");
  }
}

// Builds the record by hand and encodes it first, the reverse of the other round trips. An
// escaping mistake on either side would show as a different record.
TEST(DecodeChatRequest, LongMessageSurvivesIntact) {
  std::string text;
  // Stops with the first line that brings the text to 100000 bytes or more. Each line contains
  // quotes, a tab, a backslash, a newline and a two-byte character, so escapes and multi-byte
  // characters occur at many different offsets.
  for (int i = 0; text.size() < 100000; ++i) {
    text += "line " + std::to_string(i) + " with \"quotes\", a tab\t, \\ and é\n";
  }
  ChatCompletionRequest request;
  request.model = "m";
  request.messages.emplace_back();
  request.messages.back().content = MessageContent(text);
  const std::string encoded = encode_chat_request(request);
  const auto decoded = decode_chat_request(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // Comparing the records shows that no text was lost. The comparison after it shows that encoding
  // the decoded record gives the same bytes again.
  EXPECT_EQ(*decoded, request);
  EXPECT_EQ(encode_chat_request(*decoded), encoded);
}

// Decoding and writing again: unknown keys and nulls dropped, field order of the records,
// tool parameters exactly as sent (only whitespace between tokens removed).
struct RoundTripCase {
  // Used as a test name suffix, under the same naming rules as in FailureCase. The two tables for
  // this type are instantiated under different prefixes, so a name has to be unique only within
  // its own table.
  const char* name;
  std::string input;
  // The exact bytes expected. They equal the input only where that is already in the encoder's
  // form, as in StreamFalseKept.
  std::string output;
};

// Keeps the long bodies out of the parameter text; a failing comparison prints the two outputs
// anyway.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// Carries no state; it lets one test body serve both the Request and the SdkShapes tables.
class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Decodes the input and encodes the record without touching it in between, so any difference in
// the text comes from the codec alone.
TEST_P(RoundTripTest, WritesTheExpectedText) {
  const RoundTripCase& c = GetParam();
  const auto result = decode_chat_request(c.input);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(encode_chat_request(*result), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Request, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"OnlyModelAndMessages", R"({ "messages" : [ ] , "model" : "m" })",
                      R"({"model":"m","messages":[]})"},
        RoundTripCase{
            "UnknownKeysKeptAfterModelledFields",
            R"({"user":"u","model":"m","n":2,"x":{"y":[1,{"z":null}]},"messages":[{"extra":1,"role":"user","content":"x","extra":2}],"logprobs":true})",
            R"({"model":"m","messages":[{"role":"user","content":"x","extra":1,"extra":2}],"user":"u","n":2,"x":{"y":[1,{"z":null}]},"logprobs":true})"},
        RoundTripCase{
            "KeptAtEveryLevel",
            R"({"a":0,"model":"m","messages":[{"role":"user","b":1,"content":[{"type":"text","text":"t","c":2},{"c2":2,"type":"image_url","image_url":{"url":"u","d":3,"detail":"low"}}]},{"role":"assistant","content":"","refusal":null,"tool_calls":[{"id":"i","e":4,"type":"function","function":{"name":"g","arguments":"{}","f":5}}]}],"stream_options":{"include_usage":true,"g":6},"tools":[{"type":"function","h":7,"function":{"name":"f","strict":true,"parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f","i":8},"j":9}})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","c":2},{"type":"image_url","image_url":{"url":"u","detail":"low","d":3},"c2":2}],"b":1},{"role":"assistant","content":"","tool_calls":[{"id":"i","type":"function","function":{"name":"g","arguments":"{}","f":5},"e":4}],"refusal":null}],"stream_options":{"include_usage":true,"g":6},"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":true},"h":7}],"tool_choice":{"type":"function","function":{"name":"f","i":8},"j":9},"a":0})"},
        RoundTripCase{
            "KeptValuesExactlyAsWritten",
            "{\"model\":\"m\",\"messages\":[],\"seed\" : 1.50E+2 ,\"big\":123456789012345678901234567890,"
            "\"neg\":-0.0,\"s\":\"a \\u00e9 \\/ \\\" \\n b\",\"dup\":1,\"dup\":[ {\"k\" : \"v w\"} ],"
            "\"response_format\" :\n {\n \"type\" : \"json_object\"\n }}",
            R"({"model":"m","messages":[],"seed":1.50E+2,"big":123456789012345678901234567890,"neg":-0.0,"s":"a \u00e9 \/ \" \n b","dup":1,"dup":[{"k":"v w"}],"response_format":{"type":"json_object"}})"},
        RoundTripCase{
            "KeptKeysWithEscapes",
            R"({"a\"b":{"c\\":[1,"\"{"]},"mod\u0065l":"m","messages":[{"role":"user","content":"x","n\u0061me2":"v","name":"n"}],"\u0073eed":7})",
            R"({"model":"m","messages":[{"role":"user","content":"x","name":"n","n\u0061me2":"v"}],"a\"b":{"c\\":[1,"\"{"]},"\u0073eed":7})"},
        RoundTripCase{
            "AssistantContentNullOrAbsentWrittenAsNull",
            R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]},{"content":null,"role":"assistant"}]})",
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]},{"role":"assistant","content":null}]})"},
        RoundTripCase{
            "ToolsWithoutParametersOrDescription",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":null,"parameters":null}},{"type":"function","function":{"description":"d","name":"c"}}]})",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","parameters":null}},{"type":"function","function":{"name":"c","description":"d"}}]})"},
        RoundTripCase{
            "FieldOrder",
            R"({"stop":["s"],"tool_choice":"none","tools":[{"function":{"parameters":{},"description":"d","name":"f"},"type":"function"}],"stream_options":{"include_usage":true},"stream":true,"max_tokens":5,"top_p":0.9,"temperature":0.2,"messages":[{"tool_calls":[{"function":{"arguments":"{}","name":"g"},"type":"function","id":"i"}],"tool_call_id":"t","name":"n","content":"c","role":"assistant"}],"model":"m"})",
            R"({"model":"m","messages":[{"role":"assistant","content":"c","name":"n","tool_call_id":"t","tool_calls":[{"id":"i","type":"function","function":{"name":"g","arguments":"{}"}}]}],"temperature":0.2,"top_p":0.9,"max_tokens":5,"stream":true,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}],"tool_choice":"none","stop":["s"]})"},
        RoundTripCase{"Floats", R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.1})",
                      R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.1})"},
        RoundTripCase{"IntegralFloats",
                      R"({"model":"m","messages":[],"temperature":1,"top_p":2.0})",
                      R"({"model":"m","messages":[],"temperature":1,"top_p":2})"},
        RoundTripCase{
            "TinyAndHugeFloats", R"({"model":"m","messages":[],"temperature":1e-7,"top_p":1e20})",
            R"({"model":"m","messages":[],"temperature":0.0000001,"top_p":100000000000000000000})"},
        RoundTripCase{"FloatBeyondF32IsNull", R"({"model":"m","messages":[],"temperature":1e39})",
                      R"({"model":"m","messages":[],"temperature":null})"},
        RoundTripCase{
            "ParametersVerbatim",
            "{\"model\":\"m\",\"messages\":[],\"tools\":[{\"type\":\"function\",\"function\":{"
            "\"name\":\"f\",\"description\":\"d\",\"parameters\":{ \"z\" : 1e5 ,\n \"a\" : [ 1.50 "
            ", -0.0E+0, \"x \\u00e9 \\/ \\\" \" , true , false , null ] , \"z\" : {} } }}]}",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"z":1e5,"a":[1.50,-0.0E+0,"x \u00e9 \/ \" ",true,false,null],"z":{}}}}]})"},
        RoundTripCase{
            "ParametersAfterEscapedKey",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","param\u0065ters" : [ 1 ]}}]})",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":[1]}}]})"},
        RoundTripCase{
            "Escaping", R"({"model":"a\"b\\c\/d\u0001\b\f\n\r\t\u001f\u007f","messages":[]})",
            "{\"model\":\"a\\\"b\\\\c/d\\u0001\\b\\f\\n\\r\\t\\u001f\x7f\",\"messages\":[]}"},
        RoundTripCase{"NonAsciiStaysUtf8",
                      R"({"model":"\u00e9\u4e2d\ud83d\ude00 é中😀","messages":[]})",
                      R"({"model":"é中😀 é中😀","messages":[]})"},
        RoundTripCase{
            "ImagePartDetailOmittedWhenNull",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":null},"text":"ignored"},{"text":"t","type":"text"}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"},"text":"ignored"},{"type":"text","text":"t"}]}]})"},
        RoundTripCase{"EmptyPartsList",
                      R"({"model":"m","messages":[{"role":"user","content":[]}]})",
                      R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
        RoundTripCase{
            "ToolChoiceObject",
            R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})",
            R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        RoundTripCase{"StreamFalseKept", R"({"model":"m","messages":[],"stream":false})",
                      R"({"model":"m","messages":[],"stream":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shapes the API and its SDKs send that were once rejected: each goes upstream as the client
// wrote it (modulo the re-encoding's rules: declaration order, nulls dropped, kept members after
// the modelled ones).
INSTANTIATE_TEST_SUITE_P(
    SdkShapes, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"StopString", R"({"model":"m","messages":[],"stop":"END"})",
                      R"({"model":"m","messages":[],"stop":"END"})"},
        RoundTripCase{"StopNewline", R"({"model":"m","messages":[],"stop":"\n"})",
                      R"({"model":"m","messages":[],"stop":"\n"})"},
        RoundTripCase{"StopEmptyString", R"({"model":"m","messages":[],"stop":""})",
                      R"({"model":"m","messages":[],"stop":""})"},
        RoundTripCase{"StopArrayOfOneStaysAnArray", R"({"model":"m","messages":[],"stop":["END"]})",
                      R"({"model":"m","messages":[],"stop":["END"]})"},
        RoundTripCase{"StopEmptyArray", R"({"model":"m","messages":[],"stop":[]})",
                      R"({"model":"m","messages":[],"stop":[]})"},
        RoundTripCase{
            "StopStringAmongOtherFields",
            R"({"stop":"\n\n","model":"m","max_completion_tokens":5,"messages":[{"role":"user","content":"hi"}],"temperature":0})",
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0,"stop":"\n\n","max_completion_tokens":5})"},
        RoundTripCase{
            "DeveloperMessage",
            R"({"model":"o3","messages":[{"role":"developer","content":"Answer in French."},{"role":"user","content":"hi"}],"reasoning_effort":"low"})",
            R"({"model":"o3","messages":[{"role":"developer","content":"Answer in French."},{"role":"user","content":"hi"}],"reasoning_effort":"low"})"},
        RoundTripCase{
            "DeveloperMessageWithTextPartsAndName",
            R"({"model":"m","messages":[{"content":[{"type":"text","text":"Be brief."}],"name":"ops","role":"developer"}]})",
            R"({"model":"m","messages":[{"role":"developer","content":[{"type":"text","text":"Be brief."}],"name":"ops"}]})"},
        RoundTripCase{
            "FunctionMessage",
            R"({"model":"m","messages":[{"role":"assistant","content":null,"function_call":{"name":"get_weather","arguments":"{}"}},{"role":"function","name":"get_weather","content":"{\"temp\":21}"}]})",
            R"({"model":"m","messages":[{"role":"assistant","content":null,"function_call":{"name":"get_weather","arguments":"{}"}},{"role":"function","content":"{\"temp\":21}","name":"get_weather"}]})"},
        RoundTripCase{
            "FunctionMessageContentNull",
            R"({"model":"m","messages":[{"role":"function","name":"noop","content":null}]})",
            R"({"model":"m","messages":[{"role":"function","content":null,"name":"noop"}]})"},
        RoundTripCase{
            "FilePartData",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"Summarise"},{"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERi0xLjQK","filename":"a.pdf"}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"Summarise"},{"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERi0xLjQK","filename":"a.pdf"}}]}]})"},
        RoundTripCase{
            "FilePartId",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"file-abc123"}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"file-abc123"}}]}]})"},
        RoundTripCase{
            "FilePartMembersInDeclarationOrderNullsDropped",
            R"({"model":"m","messages":[{"role":"user","content":[{"file":{"filename":"b.pdf","file_id":null,"file_data":"data:,x"},"type":"file"}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_data":"data:,x","filename":"b.pdf"}}]}]})"},
        RoundTripCase{
            "FilePartKeptMembers",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","cache_control":{"type":"ephemeral"},"file":{"x":1,"file_id":"f","y":[2]}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f","x":1,"y":[2]},"cache_control":{"type":"ephemeral"}}]}]})"},
        RoundTripCase{
            "FilePartOnlyUnknownMembers",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"z":true}},{"type":"file","file":{}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"z":true}},{"type":"file","file":{}}]}]})"},
        RoundTripCase{
            "InputAudioPart",
            R"({"model":"gpt-4o-audio-preview","messages":[{"role":"user","content":[{"type":"text","text":"What is said?"},{"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZFZm10IBAAAAABAAEA","format":"wav"}}]}],"modalities":["text"]})",
            R"({"model":"gpt-4o-audio-preview","messages":[{"role":"user","content":[{"type":"text","text":"What is said?"},{"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZFZm10IBAAAAABAAEA","format":"wav"}}]}],"modalities":["text"]})"},
        RoundTripCase{
            "InputAudioMembersReorderedAndKept",
            R"({"model":"m","messages":[{"role":"user","content":[{"input_audio":{"format":"mp3","rate":16000,"data":"AAAA"},"type":"input_audio","k":0}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAAA","format":"mp3","rate":16000},"k":0}]}]})"},
        RoundTripCase{
            "AllNewShapesTogether",
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}},{"type":"file","file":{"file_id":"f"}},{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}]},{"role":"function","name":"g","content":"r"}],"stop":"END"})",
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}},{"type":"file","file":{"file_id":"f"}},{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}]},{"role":"function","content":"r","name":"g"}],"stop":"END"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Complements the SdkShapes table by looking at the record: the table would not notice a new part
// being stored as the wrong type if it still came out the same.
TEST(DecodeChatRequest, ReadsTheNewRolesPartsAndStopForms) {
  const auto result = decode_chat_request(body(
      R"([{"role":"developer","content":"d"},
          {"role":"user","content":[{"type":"text","text":"a"},{"type":"file","file":{"file_data":"data:application/pdf;base64,AA==","filename":"a.pdf"}},{"type":"input_audio","input_audio":{"data":"BB==","format":"wav"}},{"type":"text","text":"b"}]},
          {"role":"function","name":"f","content":null}])",
      R"(,"stop":"END")"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const ChatCompletionRequest& r = *result;
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].role, MessageRole::Developer);
  EXPECT_EQ(r.messages[1].role, MessageRole::User);
  EXPECT_EQ(r.messages[2].role, MessageRole::Function);
  // to_string has to give the lower-case names used in JSON; RoleDeveloperCapitalised shows that
  // `Developer` would be refused on the way in.
  EXPECT_EQ(to_string(MessageRole::Developer), "developer");
  EXPECT_EQ(to_string(MessageRole::Function), "function");
  const auto& parts = r.messages[1].content.parts();
  ASSERT_EQ(parts.size(), 4u);
  // The members are given in declaration order: data, id, file name. The empty middle one is the
  // `file_id` that the body does not mention.
  EXPECT_EQ(std::get<FilePart>(parts[1]).file,
            (FileInput{std::string("data:application/pdf;base64,AA=="), std::nullopt,
                       std::string("a.pdf")}));
  // The audio data stays the base64 text it was sent as; it is compared here without being
  // decoded.
  EXPECT_EQ(std::get<InputAudioPart>(parts[2]).input_audio, (InputAudio{"BB==", "wav"}));
  // Files and audio have no text of their own.
  EXPECT_EQ(r.messages[1].content.text_content(), "a\nb");
  // Both the data URL and the file name contain `pdf`, so a search that looked beyond the text
  // parts would find it.
  EXPECT_FALSE(r.messages[1].content.contains("pdf"));
  EXPECT_EQ(r.messages[2].name, "f");
  // A function message may have null content, which reads as none, but the member must be there:
  // FunctionContentMissing refuses a message without it. Only an assistant message may leave it
  // out.
  EXPECT_TRUE(r.messages[2].content.is_none());
  // The single string is kept as a string and not turned into a list of one, since it has to be
  // written back as `"END"` and not as `["END"]`.
  EXPECT_EQ(r.stop, StopSequences(std::string("END")));
  // The last user message is still the user's, whatever the developer said.
  EXPECT_EQ(last_user_message(r.messages), &r.messages[1]);
}

// JSON has no notation for NaN or infinity, so both are written as null. The member is still
// there, unlike that of an unset optional. Decoding this output gives an absent value, so a second
// encoding would leave the member out.
TEST(EncodeChatRequest, FloatsFromRecords) {
  ChatCompletionRequest request;
  request.model = "m";
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.top_p = std::numeric_limits<float>::infinity();
  EXPECT_EQ(encode_chat_request(request),
            R"({"model":"m","messages":[],"temperature":null,"top_p":null})");
}

// Covers a record built in code: the parameters are present but hold no text. Copying that text
// out directly would give `"parameters":}`, which is not JSON.
TEST(EncodeChatRequest, ToolWithoutParameterTextWritesNull) {
  ChatCompletionRequest request;
  request.model = "m";
  // The optional is set to an empty RawJson here. Left unset, the encoder would omit the member,
  // as in ToolsWithoutParametersOrDescription.
  request.tools = std::vector<Tool>{Tool{"function", ToolFunction{"f", "d", RawJson{}}}};
  EXPECT_EQ(
      encode_chat_request(request),
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}]})");
}

// The overload with a buffer writes behind what is already there and does not clear it. A caller
// that reuses a buffer has to empty it first.
TEST(EncodeChatRequest, AppendsToTheBuffer) {
  ChatCompletionRequest request;
  request.model = "m";
  std::string out = "prefix:";
  encode_chat_request(request, out);
  EXPECT_EQ(out, R"(prefix:{"model":"m","messages":[]})");
}

// The text must be the shortest one that reads back as the same float, written out in plain
// decimal notation. Digits beyond that, such as those from a conversion to double, would change
// what the client sent.
TEST(FormatF32Json, ShortestTextWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  // `123456.79f` is really 123456.7890625, but eight digits are enough to identify it. The largest
  // float gets only its significant digits and is then padded with zeros to 39 places. `1e-45f` is
  // the smallest positive float and needs 44 zeros after the point. Negative zero loses its sign.
  const Case cases[] = {
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {1.0f, "1"},
      {2.0f, "2"},
      {-1.5f, "-1.5"},
      {0.0f, "0"},
      {-0.0f, "0"},
      {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    const std::string text = format_f32_json(c.value);
    EXPECT_EQ(text, c.text);
    // NaN and infinity are left out because their text is `null`, which strtof reads as 0.
    // Negative zero passes although its text is `0`, since the two zeros compare equal.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
    }
  }
}

// Found by the chat_request fuzz target: "-0" was written for a negative zero, which reads back
// as +0, so the forwarded text changed between two encodings of the same request.
TEST(EncodeChatRequest, NegativeZeroEncodingIsStable) {
  // The fraction in `-0.0` makes no difference to the outcome: `top_p` is a modelled float and
  // gets written from its value. The same text in an unknown member is kept as it is, as
  // KeptValuesExactlyAsWritten shows.
  auto first = decode_chat_request(R"({"model":"m","messages":[],"top_p":-0.0})");
  ASSERT_TRUE(first);
  const std::string once = encode_chat_request(*first);
  // Pins the text itself, because the comparison at the end would also hold for an encoder that
  // wrote some other stable form.
  EXPECT_EQ(once, R"({"model":"m","messages":[],"top_p":0})");
  auto second = decode_chat_request(once);
  ASSERT_TRUE(second);
  EXPECT_EQ(encode_chat_request(*second), once);
}

// ---- responses ----

std::string response(
    std::string_view choices =
        R"([{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}])",
    std::string_view usage =
        R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})") {
  // The prefix is 81 bytes long, so `choices` starts at column 82. With `[]` and no usage the
  // closing brace is byte 84, the column StrictFailures expects for the missing field.
  std::string out =
      R"({"id":"r1","object":"chat.completion","created":1700000000,"model":"m","choices":)";
  out += choices;
  // The usage text brings its own leading comma. An empty argument therefore leaves the member out
  // altogether, and a longer one can add further top-level members.
  out += usage;
  out += '}';
  return out;
}

// Uses the default body, so the values below are those in the default arguments of response().
// Changing a default means changing them here too.
TEST(DecodeChatResponse, ReadsAllFields) {
  const auto result = decode_chat_response(response());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->id, "r1");
  EXPECT_EQ(result->object, "chat.completion");
  EXPECT_EQ(result->created, 1700000000u);
  EXPECT_EQ(result->model, "m");
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(result->choices[0].index, 0u);
  // text() is used here because the content arrived as a string. For content that may be none, the
  // next test uses text_content().
  EXPECT_EQ(result->choices[0].message.content.text(), "hi");
  EXPECT_EQ(result->choices[0].finish_reason, "stop");
  EXPECT_EQ(result->usage.prompt_tokens, 3u);
  EXPECT_EQ(result->usage.completion_tokens, 2u);
  EXPECT_EQ(result->usage.total_tokens, 5u);
}

// The rule for assistant messages in requests holds for responses as well: null content is
// accepted and gives empty text, so a reader needs no special case for answers that only call
// tools.
TEST(DecodeChatResponse, AssistantToolCallWithoutContentReadsAsEmptyText) {
  const auto result = decode_chat_response(response(
      R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[]},"finish_reason":"tool_calls"}])"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->choices[0].message.content.text_content(), "");
}

// An empty `choices` list is valid. The second argument carries an unknown member inside `usage`
// and another one after it at the top level, and neither may cause a failure.
TEST(DecodeChatResponse, EmptyChoicesAndUnknownKeysAreAccepted) {
  const auto result = decode_chat_response(response(
      "[]",
      R"(,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"x":1},"system_fingerprint":"f")"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->choices.empty());
}

// Tolerance for unknown members does not extend to the modelled ones: `usage` and its totals are
// required, and `finish_reason` must be a string, so null is refused there. Errors use the same
// kinds, paths and positions as those of requests.
TEST(DecodeChatResponse, StrictFailures) {
  struct Case {
    std::string body;
    Kind kind;
    std::string message;
  };
  // In the two `created` cases the empty `usage` is incomplete as well, but the earlier failure is
  // the one reported. The third case shows that null content depends on the role here too: `tool`
  // is refused where `assistant` would pass. The last body is not JSON at all and gives a syntax
  // failure at its first byte.
  const Case cases[] = {
      {response(R"([])", ""), Kind::Schema, "missing field `usage` at line 1 column 84"},
      {response(
           R"([{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":null}])"),
       Kind::Schema,
       "choices[0].finish_reason: invalid type: null, expected a string at line 1 column 159"},
      {response(
           R"([{"index":0,"message":{"role":"tool","content":null},"finish_reason":"stop"}])"),
       Kind::Schema,
       "choices[0].message.content: data did not match any variant of untagged enum "
       "MessageContent at line 1 column 132"},
      {response("[]", R"(,"usage":{"prompt_tokens":1,"completion_tokens":2})"), Kind::Schema,
       "usage: missing field `total_tokens` at line 1 column 133"},
      {R"({"id":"r","object":"o","created":-1,"model":"m","choices":[],"usage":{}})", Kind::Schema,
       "created: invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"id":"r","object":"o","created":1.5,"model":"m","choices":[],"usage":{}})", Kind::Schema,
       "created: invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {"<html>", Kind::Syntax, "expected value at line 1 column 1"},
  };
  // The body is printed with each comparison because the cases have no names. The ASSERT ends the
  // whole test, so the rows after a wrongly accepted body are not tried.
  for (const Case& c : cases) {
    const auto result = decode_chat_response(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.body;
    EXPECT_EQ(result.error().message, c.message) << c.body;
  }
}

// Numbers beyond the float range become the nearest float (infinity past FLT_MAX's rounding
// boundary) instead of an undefined conversion; infinity goes back out as null.
TEST(DecodeChatRequest, TemperatureBeyondTheFloatRangeIsNarrowedSafely) {
  // Holds the number as sent, the float it must become and the text the encoder must write for
  // that float.
  struct Case {
    const char* text;
    float expected;
    const char* written;
  };
  // `3.4028235e38` lies slightly above the largest float but within its rounding range, so it must
  // give that float and not infinity. Refusing or clamping whatever exceeds the maximum would fail
  // either this row or the first one.
  const Case cases[] = {
      {"1e300", std::numeric_limits<float>::infinity(), "null"},
      {"-1e300", -std::numeric_limits<float>::infinity(), "null"},
      {"3.4028235e38", std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {"0.7", 0.7f, "0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The number is inserted without quotes, as a string would be refused as the wrong type.
    auto decoded = decode_chat_request(body("[]", std::string(R"(,"temperature":)") + c.text));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // The field must be present and hold exactly this value. An infinity compares equal to itself,
    // so the overflow rows need no separate check, and the sign is checked as well.
    EXPECT_EQ(decoded->temperature, c.expected);
    // Searches for the member instead of comparing the whole body. An overflowing value shows as
    // `"temperature":null` and not as a missing member.
    EXPECT_NE(encode_chat_request(*decoded).find(std::string(R"("temperature":)") + c.written),
              std::string::npos)
        << encode_chat_request(*decoded);
  }
}

}  // namespace
}  // namespace quillfen::types
