// Reading a Messages request: which bodies are refused and with what words, the model, stream
// flag and message count of accepted ones, and the text spans found in every kind of block
// (and the ones never collected: thinking, images, ids, unknown types).
#include "messages/messages_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfen::messages {
namespace {

// A refused body is recorded as a failure and yields an empty request, so the calling test runs on
// with default values instead of reading a missing one.
MessagesRequest read(std::string body) {
  auto request = read_messages_request(std::move(body));
  // error() is asked for only when there is no request; for an accepted body the message stays
  // empty.
  EXPECT_TRUE(request) << (request ? "" : request.error());
  return request ? std::move(*request) : MessagesRequest{};
}

// A span as the tests state it: where it is found by its raw bytes.
struct Expected {
  TextSource source;
  // The role of the message around the text, or "system" for texts of the top-level system member.
  std::string role;
  std::size_t message_index;
  // The text after JSON escapes are resolved. It is expected empty for a tool_use input, which is
  // stated by its raw bytes alone.
  std::string text;
  // The JSON value exactly as the body spells it, including the quotes of a string or the braces
  // of an object.
  std::string raw;
};

void expect_spans(const MessagesRequest& request, const std::vector<Expected>& expected) {
  // A wrong count ends this helper here, which keeps texts[i] within bounds below. The calling
  // test itself goes on afterwards.
  ASSERT_EQ(request.texts.size(), expected.size());
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TextSpan& got = request.texts[i];
    const Expected& want = expected[i];
    SCOPED_TRACE("span " + std::to_string(i) + ": " + want.raw);
    // Names are compared instead of enum values so that a failed check prints which source was
    // found.
    EXPECT_EQ(text_source_name(got.source), text_source_name(want.source));
    EXPECT_EQ(got.role, want.role);
    EXPECT_EQ(got.message_index, want.message_index);
    EXPECT_EQ(got.text, want.text);
    // The bound comes first because substr throws for an offset past the end and silently shortens
    // a length that runs over it.
    ASSERT_LE(got.offset + got.length, request.body.size());
    EXPECT_EQ(request.body.substr(got.offset, got.length), want.raw);
    EXPECT_GE(got.offset, previous_end);  // document order, no overlap
    previous_end = got.offset + got.length;
  }
}

// Top-level system texts belong to no message, so their spans carry this constant where others
// carry a message index.
constexpr std::size_t top = system_message_index;

// The shape of a coding agent's request: system blocks, a thinking turn with a tool call, tool
// results of both forms, an image, documents, unknown members and block types, a message that
// is not an object and a "system" role in the middle of the conversation.
const std::string agent_body = R"json({
  "model": "claude-sonnet-4-5",
  "max_tokens": 32000,
  "system": [
    {"type": "text", "text": "You are a coding agent.", "cache_control": {"type": "ephemeral"}},
    {"type": "text", "text": "Second system block"}
  ],
  "messages": [
    {"role": "user", "content": "hello \"there\"\n"},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "private thoughts", "signature": "EqQBCkYIBxgCKkA"},
      {"type": "redacted_thinking", "data": "EmwKAhgBEgy"},
      {"type": "text", "text": "Let me look."},
      {"type": "tool_use", "id": "toolu_01", "name": "Read",
       "input": {"file_path": "/a/b.txt", "limit": 20}}
    ]},
    {"content": [
      {"type": "tool_result", "tool_use_id": "toolu_01", "content": "1\tline one\n"},
      {"type": "tool_result", "tool_use_id": "toolu_02", "is_error": false, "content": [
        {"type": "text", "text": "block result"},
        {"type": "image",
         "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}
      ]},
      {"type": "image",
       "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}},
      {"type": "document", "title": "notes",
       "source": {"type": "text", "media_type": "text/plain", "data": "doc text"}},
      {"type": "document",
       "source": {"type": "base64", "media_type": "application/pdf", "data": "JVBERi0="}},
      {"type": "server_thing", "text": "unknown type"},
      {"text": "no type"},
      "a bare string block"
    ], "role": "user"},
    "not an object",
    {"role": "system", "content": "mid-conversation system"},
    {"role": "user", "content": [{"type": "text", "text": 42}, {"type": "text", "text": "last"}]}
  ],
  "thinking": {"type": "enabled", "budget_tokens": 1024},
  "context_management": {"edits": []},
  "output_config": {"effort": "high"},
  "stream": true
}
)json";

// The third message puts "role" after "content", yet its spans must still carry "user", so a role
// cannot be taken as final when the content is met. The numeric text 42, the unknown and untyped
// blocks and the bare string yield no span.
TEST(ReadMessagesRequest, FindsTheTextsOfEveryBlockKindInDocumentOrder) {
  const MessagesRequest request = read(agent_body);
  // The body must be kept byte for byte, since the offset and length of each span point into it.
  EXPECT_EQ(request.body, agent_body);
  EXPECT_EQ(request.model, "claude-sonnet-4-5");
  EXPECT_TRUE(request.stream);
  // The bare string "not an object" at index 3 counts as a message, which is why the later ones
  // are expected at indexes 4 and 5.
  EXPECT_EQ(request.message_count, 6u);
  expect_spans(
      request,
      {
          {TextSource::SystemText, "system", top, "You are a coding agent.",
           R"("You are a coding agent.")"},
          {TextSource::SystemText, "system", top, "Second system block",
           R"("Second system block")"},
          {TextSource::MessageString, "user", 0, "hello \"there\"\n", R"("hello \"there\"\n")"},
          {TextSource::TextBlock, "assistant", 1, "Let me look.", R"("Let me look.")"},
          {TextSource::ToolUseInput, "assistant", 1, "",
           R"({"file_path": "/a/b.txt", "limit": 20})"},
          {TextSource::ToolResultString, "user", 2, "1\tline one\n", R"("1\tline one\n")"},
          {TextSource::ToolResultText, "user", 2, "block result", R"("block result")"},
          {TextSource::DocumentText, "user", 2, "doc text", R"("doc text")"},
          {TextSource::MessageString, "system", 4, "mid-conversation system",
           R"("mid-conversation system")"},
          {TextSource::TextBlock, "user", 5, "last", R"("last")"},
      });
}

// Texts are gathered from each copy of a key, but a repeated role takes its last value: message 1
// says "assistant", then "user", and both of its spans are expected as "user".
TEST(ReadMessagesRequest, CollectsTheTextsOfEveryCopyOfARepeatedKey) {
  // The upstream reads one copy of each; which one is not ours to guess when a secret hides
  // in the other.
  const std::string body =
      R"({"system":"one","model":"m","messages":[)"
      R"({"role":"user","content":"a","content":[{"type":"text","text":"b","text":"c"}]},)"
      R"({"role":"assistant","role":"user","content":[)"
      R"({"type":"tool_use","type":"text","input":{"k":1},"text":"both types"}]}],)"
      R"("system":[{"type":"text","text":"two"}]})";
  // The block typed first tool_use and then text gives its input and its text alike. The second
  // "system" comes after the messages, so its span is last: the order is that of the bytes, not of
  // the kinds.
  expect_spans(read(body), {
                               {TextSource::SystemText, "system", top, "one", R"("one")"},
                               {TextSource::MessageString, "user", 0, "a", R"("a")"},
                               {TextSource::TextBlock, "user", 0, "b", R"("b")"},
                               {TextSource::TextBlock, "user", 0, "c", R"("c")"},
                               {TextSource::ToolUseInput, "user", 1, "", R"({"k":1})"},
                               {TextSource::TextBlock, "user", 1, "both types", R"("both types")"},
                               {TextSource::SystemText, "system", top, "two", R"("two")"},
                           });
}

TEST(ReadMessagesRequest, ResolvesEscapesInKeysRolesAndTexts) {
  const std::string body =
      R"({"model":"m","messages":[{"r\u006fle":"us\u0065r","content":[)"
      R"({"t\u0079pe":"te\u0078t","text":"caf\u00e9 \ud83d\ude00 \\ \/ \"q\"\r\n\t"},)"
      R"({"type":"tool_result","content":[{"type":"text","text":"x\u0000y"}]}]}]})";
  expect_spans(
      read(body),
      {
          {TextSource::TextBlock, "user", 0, "caf\xC3\xA9 \xF0\x9F\x98\x80 \\ / \"q\"\r\n\t",
           R"("caf\u00e9 \ud83d\ude00 \\ \/ \"q\"\r\n\t")"},
          {TextSource::ToolResultText, "user", 0, std::string("x\0y", 3), R"("x\u0000y")"},
      });
}

// The decoys put the word "text" where a loose match would take it: as a user id, as a tool name,
// as a member of a thinking block and as the type of an image's source. Only a document with such
// a source yields its data.
TEST(ReadMessagesRequest, ThinkingImagesIdsAndOtherMembersAreNeverCollected) {
  const std::string body =
      R"({"model":"m","metadata":{"user_id":"text"},"tools":[{"name":"text","description":"d",)"
      R"("input_schema":{"type":"object"}}],"messages":[{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"t","signature":"s","text":"not a text block"},)"
      R"({"type":"redacted_thinking","data":"d"},)"
      R"({"type":"image","source":{"type":"text","data":"not a document"}},)"
      R"({"type":"tool_use","id":"toolu_1","name":"text","input":"raw"}]}]})";
  // An input that is a plain string is still reported whole as tool input, quotes included, and
  // not as a decoded text.
  expect_spans(read(body), {{TextSource::ToolUseInput, "assistant", 0, "", R"("raw")"}});
}

TEST(ReadMessagesRequest, ReadsModelStreamAndMessageCount) {
  struct Case {
    std::string body;
    std::string model;
    // A missing or null stream member reads as false.
    bool stream;
    // Elements are counted whatever their kind: [1,"x",null,{}] gives 4.
    std::size_t message_count;
  };
  // With repeated members, an unusable earlier copy does no harm: an empty model followed by "m2",
  // or an object followed by an array for messages, is accepted.
  const Case cases[] = {
      {R"({"model":"m","messages":[]})", "m", false, 0},
      {R"({"model":"m","messages":[],"stream":false})", "m", false, 0},
      {R"({"model":"m","messages":[],"stream":null})", "m", false, 0},
      {R"({"stream":true,"messages":[1,"x",null,{}],"model":"claude"})", "claude", true, 4},
      // A repeated member counts with its last value.
      {R"({"model":"","model":"m2","messages":{},"messages":[{}],"stream":true,"stream":false})",
       "m2", false, 1},
      {R"({"model":"\u006d","messages":[]})", "m", false, 0},
      {" \r\n{ \"model\" : \"m\" ,\t\"messages\" : [ ] }\n ", "m", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const MessagesRequest request = read(c.body);
    // Blank space around and inside the object must survive too, as in the case that begins with "
    // \r\n{".
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.model, c.model);
    EXPECT_EQ(request.stream, c.stream);
    EXPECT_EQ(request.message_count, c.message_count);
  }
}

// Syntax is judged before content, then the kind of the outermost value, and the model before the
// messages. A valid earlier copy does not rescue a bad last one: "m" followed by "" is refused for
// its model.
TEST(ReadMessagesRequest, RefusesBodiesWithAClearMessage) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count bytes from 1 within their line: in {"model":"m","messages":[} the closing brace
  // is the 26th byte and is the one named. An empty body reports column 0.
  const std::string invalid = "the body is not valid JSON: ";
  const std::string model = "model: a non-empty string is required";
  const std::string messages = "messages: an array is required";
  const std::string stream = "stream: must be true or false";
  const Case cases[] = {
      {"", invalid + "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m","messages":[})", invalid + "expected value at line 1 column 26"},
      {"{\"model\":\"m\",\n\"messages\":[]} x",
       invalid + "trailing characters at line 2 column 16"},
      {"{\"model\":\"m\xff\",\"messages\":[]}",
       invalid + "invalid UTF-8 in string at line 1 column 12"},
      {"[]", "the body must be a JSON object"},
      {R"("text")", "the body must be a JSON object"},
      {"null", "the body must be a JSON object"},
      {"{}", model},
      {R"({"messages":{}})", model},  // the model is judged first
      {R"({"model":"","messages":[]})", model},
      {R"({"model":null,"messages":[]})", model},
      {R"({"model":["m"],"messages":[]})", model},
      {R"({"model":"m","model":"","messages":[]})", model},
      {R"({"model":"m"})", messages},
      {R"({"model":"m","messages":null})", messages},
      {R"({"model":"m","messages":"hi"})", messages},
      {R"({"model":"m","messages":[],"messages":{}})", messages},
      {R"({"model":"m","messages":[],"stream":"true"})", stream},
      {R"({"model":"m","messages":[],"stream":1})", stream},
      {R"({"model":"m","messages":[],"stream":{}})", stream},
      {R"({"model":"m","messages":[],"stream":true,"stream":0})", stream},
  };
  for (const Case& c : cases) {
    // Called directly and not through read(), which would record each expected refusal as a
    // failure.
    auto request = read_messages_request(c.body);
    // Stops at the first accepted body, because error() may only be asked of a refused one.
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error(), c.error) << c.body;
  }
}

TEST(ReadMessagesRequest, NestingPastTheLimitIsInvalidJson) {
  // Builds a body that is valid apart from its depth. The arrays sit in the unknown member "x", so
  // the limit must hold for values the reader otherwise ignores.
  const auto nested = [](std::size_t depth) {
    return R"({"model":"m","messages":[],"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The outer object adds one level, so this is 101 deep and must pass, while 200 arrays must not.
  // The exact limit between them is left open.
  EXPECT_TRUE(read_messages_request(nested(100)));
  auto request = read_messages_request(nested(200));
  ASSERT_FALSE(request);
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with these words. The column after them is not pinned.
  EXPECT_EQ(request.error().rfind(
                "the body is not valid JSON: recursion limit exceeded at line 1 column ", 0),
            0u)
      << request.error();
}

TEST(ReadMessagesRequest, EveryTruncationOfAValidBodyIsInvalidJson) {
  // Starts with the empty body and cuts after each byte in turn, so the cuts also fall inside
  // strings, escapes, numbers and literals. The body ends in "}" and a newline, so the last prefix
  // tried lacks just the closing brace.
  for (std::size_t n = 0; n < agent_body.size(); ++n) {
    // Blank space after the object is the only part that can go.
    if (agent_body.find_first_not_of(" \n", n) == std::string::npos) break;
    auto request = read_messages_request(agent_body.substr(0, n));
    ASSERT_FALSE(request) << n;
    EXPECT_EQ(request.error().rfind("the body is not valid JSON: ", 0), 0u) << n;
  }
}

}  // namespace
}  // namespace quillfen::messages

namespace quillfen::messages {
namespace {

// The raw JSON of each inline image: its data literal and its media_type literal ("" when
// absent).
std::vector<std::pair<std::string, std::string>> image_literals(const MessagesRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const types::InlineImage& image : request.images) {
    // Both parts are cut from the body by offset and length, so they keep their quotes and
    // escapes. The media type is optional and is read only when present.
    out.emplace_back(request.body.substr(image.data.offset, image.data.length),
                     image.media_type ? request.body.substr(image.media_type->offset,
                                                            image.media_type->length)
                                      : std::string());
  }
  return out;
}

// Six image blocks give three entries. The url and file sources carry no inline data, and the last
// has a number as its data. The order of members inside a source does not matter, and the image
// nested in a tool result keeps its place in document order.
TEST(ReadMessagesRequest, ListsBase64ImagesInMessagesAndToolResults) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUFB"}},)"
      R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}},)"
      R"({"type":"image","source":{"type":"file","file_id":"file_1"}},)"
      R"({"type":"image","source":{"data":"Tk9UWVBF","type":"base64"}},)"
      R"({"type":"tool_result","tool_use_id":"t","content":[)"
      R"({"type":"image","source":{"media_type":"image/jpeg","type":"base64","data":"\/9j\/"}}]},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":7}}]}]})";
  // An assertion here ends the test on a refused body, so the request can be dereferenced below.
  auto request = read_messages_request(body);
  ASSERT_TRUE(request) << request.error();
  // A missing media type does not drop the image, it only leaves the second part empty. The
  // escaped slashes in "\/9j\/" show that the data is located, not decoded.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"("QUFB")", R"("image/png")"},
      {R"("Tk9UWVBF")", ""},
      {R"("\/9j\/")", R"("image/jpeg")"},
  };
  EXPECT_EQ(image_literals(*request), expected);
}

}  // namespace
}  // namespace quillfen::messages
