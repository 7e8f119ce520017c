// Reading a Responses request: the texts a coding agent's request holds, span by span (and the
// ones never collected: reasoning, images, files, tools, ids), how items are told apart by
// type and role, which bodies are refused and with what words, and the model, stream flag,
// item count and dependence on upstream-stored state of accepted ones.
#include "responses/responses_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/synthetic_secrets.hpp"

namespace quillfen::responses {
namespace {

ResponsesRequest read(std::string body) {
  auto request = read_responses_request(std::move(body));
  EXPECT_TRUE(request) << (request ? "" : request.error());
  return request ? std::move(*request) : ResponsesRequest{};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A span as the tests state it: where it is found by its raw bytes.
struct Expected {
  TextSource source;
  std::string role;
  std::size_t item_index;
  std::string text;
  std::string raw;
};

void expect_spans(const ResponsesRequest& request, const std::vector<Expected>& expected) {
  ASSERT_EQ(request.texts.size(), expected.size());
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TextSpan& got = request.texts[i];
    const Expected& want = expected[i];
    SCOPED_TRACE("span " + std::to_string(i) + ": " + want.raw);
    EXPECT_EQ(text_source_name(got.source), text_source_name(want.source));
    EXPECT_EQ(got.role, want.role);
    EXPECT_EQ(got.item_index, want.item_index);
    EXPECT_EQ(got.text, want.text);
    ASSERT_LE(got.offset + got.length, request.body.size());
    EXPECT_EQ(request.body.substr(got.offset, got.length), want.raw);
    EXPECT_GE(got.offset, previous_end);  // document order, no overlap
    previous_end = got.offset + got.length;
  }
}

constexpr std::size_t top = instructions_item_index;

// The shape of a coding agent's streamed request: instructions, developer and user messages
// of input_text parts, a screenshot, a reasoning item carried back encrypted, a shell call
// whose output printed a token, an earlier answer, tools of several kinds and the members
// such agents add (store, include, prompt_cache_key, client_metadata). {TOKEN} is a secret.
const std::string agent_shape = R"json({
  "model": "gpt-5-codex",
  "instructions": "You are a coding agent.\nBe brief.",
  "input": [
    {"type": "message", "role": "developer", "content": [
      {"type": "input_text", "text": "<permissions>workspace-write</permissions>"}
    ]},
    {"type": "message", "role": "user", "content": [
      {"type": "input_text", "text": "<environment_context>\n  <cwd>/repo</cwd>\n</environment_context>"},
      {"type": "input_image", "image_url": "data:image/png;base64,iVBORw0KGgo=", "detail": "auto"},
      {"type": "input_file", "file_id": "file-1", "filename": "notes.txt"}
    ]},
    {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "Look at .env"}],
     "content": null, "encrypted_content": "gAAAAABoQ3Jl"},
    {"type": "function_call", "id": "fc_1", "name": "shell", "call_id": "call_1",
     "arguments": "{\"command\":[\"bash\",\"-lc\",\"cat .env\"],\"workdir\":\"/repo\"}"},
    {"type": "function_call_output", "call_id": "call_1",
     "output": "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nGITHUB_TOKEN={TOKEN}\n"},
    {"type": "message", "role": "assistant", "id": "msg_1", "content": [
      {"type": "output_text", "text": "The token is set.", "annotations": []}
    ]},
    {"role": "user", "content": "now \"fix\" the build"}
  ],
  "tools": [
    {"type": "function", "name": "shell", "description": "Runs a shell command", "strict": false,
     "parameters": {"type": "object", "properties": {"command": {"type": "array"}}}},
    {"type": "custom", "name": "apply_patch", "description": "Edits files",
     "format": {"type": "grammar", "syntax": "lark", "definition": "start: text"}},
    {"type": "web_search"}
  ],
  "tool_choice": "auto",
  "parallel_tool_calls": false,
  "reasoning": {"effort": "medium", "summary": "auto"},
  "store": false,
  "stream": true,
  "include": ["reasoning.encrypted_content"],
  "prompt_cache_key": "0199a1b2-c3d4",
  "client_metadata": {"session": "s-1"}
}
)json";

TEST(ReadResponsesRequest, FindsTheTextsOfAnAgentRequestInDocumentOrder) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string body = replace_all(agent_shape, "{TOKEN}", token);
  const ResponsesRequest request = read(body);
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.model, "gpt-5-codex");
  EXPECT_TRUE(request.stream);
  EXPECT_FALSE(request.depends_on_stored_state);
  EXPECT_EQ(request.input_items, 7u);
  expect_spans(
      request,
      {
          {TextSource::Instructions, "system", top, "You are a coding agent.\nBe brief.",
           R"("You are a coding agent.\nBe brief.")"},
          {TextSource::InputText, "developer", 0, "<permissions>workspace-write</permissions>",
           R"("<permissions>workspace-write</permissions>")"},
          {TextSource::InputText, "user", 1,
           "<environment_context>\n  <cwd>/repo</cwd>\n</environment_context>",
           R"("<environment_context>\n  <cwd>/repo</cwd>\n</environment_context>")"},
          {TextSource::FunctionCallArguments, "", 3,
           R"({"command":["bash","-lc","cat .env"],"workdir":"/repo"})",
           R"("{\"command\":[\"bash\",\"-lc\",\"cat .env\"],\"workdir\":\"/repo\"}")"},
          {TextSource::FunctionCallOutput, "", 4,
           "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nGITHUB_TOKEN=" + token + "\n",
           R"("Exit code: 0\nWall time: 0.1 seconds\nOutput:\nGITHUB_TOKEN=)" + token + R"(\n")"},
          {TextSource::OutputText, "assistant", 5, "The token is set.", R"("The token is set.")"},
          {TextSource::MessageContentString, "user", 6, "now \"fix\" the build",
           R"("now \"fix\" the build")"},
      });
}

TEST(ReadResponsesRequest, ItemsAreReadByTypeAndMessagesByRoleAlone) {
  const std::string body =
      R"({"model":"m","input":[)"
      // 0: role after content, no type: a message.
      R"({"content":[{"type":"input_text","text":"a"}],"role":"system"},)"
      // 1: a typed item of another kind is not a message, whatever its members.
      R"({"type":"reasoning","role":"assistant","content":[{"type":"input_text","text":"r"}]},)"
      // 2: a non-string role still makes a message, one without a role.
      R"({"role":7,"content":"b"},)"
      // 3: output parts: strings, and input_text parts only.
      R"({"type":"function_call_output","call_id":"c","output":[)"
      R"({"type":"input_text","text":"c"},{"type":"output_text","text":"no"},)"
      R"({"type":"input_image","image_url":"u"}]},)"
      // 4: members of other item kinds are not read: no arguments in a message.
      R"({"type":"message","role":"user","arguments":"no","output":"no","content":[)"
      R"({"type":"refusal","refusal":"no"},{"text":"no type"},{"type":"input_text","text":42}]},)"
      // 5: a function_call's arguments must be a string to be read.
      R"({"type":"function_call","arguments":{"k":"no"}},)"
      "\"not an object\","
      // 7: a repeated key: every copy's texts.
      R"({"type":"message","role":"assistant","role":"developer","content":"d",)"
      R"("content":[{"type":"output_text","text":"e","text":"f"}]},)"
      // 8: an item naming two types is read as each, and only messages carry a role; a part
      // naming both text types is output.
      R"({"type":"function_call","type":"function_call_output","role":"user","arguments":"{}",)"
      R"("output":"g"},)"
      R"({"type":"message","role":"assistant","content":[)"
      R"({"type":"input_text","type":"output_text","text":"h"}]},)"
      // 10: escapes in keys, types, roles and texts.
      R"({"t\u0079pe":"me\u0073sage","r\u006fle":"us\u0065r","content":[)"
      R"({"type":"input_text","text":"caf\u00e9 \ud83d\ude00 \\ \/ \"q\"\r\n\t"}]},)"
      // 11-13: a freeform tool's input is the model's text; its output and the local shell's
      // are read like a function's output.
      R"({"type":"custom_tool_call","call_id":"k","name":"apply_patch","input":"*** patch"},)"
      R"({"type":"custom_tool_call_output","call_id":"k","output":"done"},)"
      R"({"type":"local_shell_call_output","call_id":"s","output":"printed"})"
      R"(],"instructions":"i1","instructions":"i2"})";
  expect_spans(read(body), {
                               {TextSource::InputText, "system", 0, "a", R"("a")"},
                               {TextSource::MessageContentString, "", 2, "b", R"("b")"},
                               {TextSource::FunctionCallOutput, "", 3, "c", R"("c")"},
                               {TextSource::MessageContentString, "developer", 7, "d", R"("d")"},
                               {TextSource::OutputText, "developer", 7, "e", R"("e")"},
                               {TextSource::OutputText, "developer", 7, "f", R"("f")"},
                               {TextSource::FunctionCallArguments, "", 8, "{}", R"("{}")"},
                               {TextSource::FunctionCallOutput, "", 8, "g", R"("g")"},
                               {TextSource::OutputText, "assistant", 9, "h", R"("h")"},
                               {TextSource::InputText, "user", 10,
                                "caf\xC3\xA9 \xF0\x9F\x98\x80 \\ / \"q\"\r\n\t",
                                R"("caf\u00e9 \ud83d\ude00 \\ \/ \"q\"\r\n\t")"},
                               {TextSource::OutputText, "", 11, "*** patch", R"("*** patch")"},
                               {TextSource::FunctionCallOutput, "", 12, "done", R"("done")"},
                               {TextSource::FunctionCallOutput, "", 13, "printed", R"("printed")"},
                               {TextSource::Instructions, "system", top, "i1", R"("i1")"},
                               {TextSource::Instructions, "system", top, "i2", R"("i2")"},
                           });
}

TEST(ReadResponsesRequest, InputGivenAsAStringAndEveryCopyOfARepeatedInput) {
  // The upstream reads one copy; which one is not ours to guess when a secret hides in the
  // other.
  const std::string body =
      R"({"input":"first","model":"m","input":[{"role":"user","content":"second"}]})";
  const ResponsesRequest request = read(body);
  EXPECT_EQ(request.input_items, 1u);
  expect_spans(request, {
                            {TextSource::InputString, "user", 0, "first", R"("first")"},
                            {TextSource::MessageContentString, "user", 0, "second", R"("second")"},
                        });
}

TEST(ReadResponsesRequest, ReadsModelStreamInputItemsAndStoredState) {
  struct Case {
    std::string body;
    std::string model;
    bool stream;
    std::size_t input_items;
    bool depends_on_stored_state;
  };
  const Case cases[] = {
      {R"({"model":"m"})", "m", false, 0, false},
      {R"({"model":"m","input":"hi","stream":true})", "m", true, 1, false},
      {R"({"model":"m","input":[],"stream":null})", "m", false, 0, false},
      {R"({"stream":false,"input":[1,"x",null,{}],"model":"gpt"})", "gpt", false, 4, false},
      // A repeated member counts with its last value.
      {R"({"model":"","model":"m2","input":{},"input":[{}],"stream":true,"stream":false})", "m2",
       false, 1, false},
      {R"({"model":"\u006d","input":[],"store":false,"metadata":{"a":"b"}})", "m", false, 0, false},
      {" \r\n{ \"model\" : \"m\" ,\t\"input\" : [ ] }\n ", "m", false, 0, false},
      // The conversation so far is stored upstream.
      {R"({"model":"m","previous_response_id":"resp_1","input":[{}]})", "m", false, 1, true},
      {R"({"model":"m","previous_response_id":"\u0072"})", "m", false, 0, true},
      {R"({"model":"m","conversation":"conv_1"})", "m", false, 0, true},
      {R"({"model":"m","conversation":{"id":"conv_1"}})", "m", false, 0, true},
      // ... or it is not.
      {R"({"model":"m","previous_response_id":""})", "m", false, 0, false},
      {R"({"model":"m","previous_response_id":null,"conversation":null})", "m", false, 0, false},
      {R"({"model":"m","previous_response_id":"resp_1","previous_response_id":""})", "m", false, 0,
       false},
      {R"({"model":"m","conversation":{"id":""}})", "m", false, 0, false},
      {R"({"model":"m","metadata":{"previous_response_id":"resp_1"}})", "m", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ResponsesRequest request = read(c.body);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.model, c.model);
    EXPECT_EQ(request.stream, c.stream);
    EXPECT_EQ(request.input_items, c.input_items);
    EXPECT_EQ(request.depends_on_stored_state, c.depends_on_stored_state);
  }
}

TEST(ReadResponsesRequest, RefusesBodiesWithAClearMessage) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string invalid = "the body is not valid JSON: ";
  const std::string object = "the body must be a JSON object";
  const std::string model = "model: a non-empty string is required";
  const std::string input = "input: a string or an array of items is required";
  const std::string stream = "stream: must be true or false";
  const Case cases[] = {
      {"", invalid + "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m","input":[})", invalid + "expected value at line 1 column 23"},
      {"{\"model\":\"m\xff\"}", invalid + "invalid UTF-8 in string at line 1 column 12"},
      {"[]", object},
      {R"("text")", object},
      {"null", object},
      {"{}", model},
      {R"({"input":5,"stream":1})", model},  // the model is judged first
      {R"({"model":"","input":[]})", model},
      {R"({"model":null})", model},
      {R"({"model":["m"]})", model},
      {R"({"model":"m","model":""})", model},
      {R"({"model":"m","input":null})", input},
      {R"({"model":"m","input":5})", input},
      {R"({"model":"m","input":{"role":"user","content":"hi"}})", input},
      {R"({"model":"m","input":"hi","input":true})", input},
      {R"({"model":"m","input":5,"stream":1})", input},  // then the input
      {R"({"model":"m","stream":"true"})", stream},
      {R"({"model":"m","stream":1})", stream},
      {R"({"model":"m","stream":{}})", stream},
      {R"({"model":"m","stream":true,"stream":0})", stream},
  };
  for (const Case& c : cases) {
    auto request = read_responses_request(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quillfen::responses

namespace quillfen::responses {
namespace {

TEST(ReadResponsesRequest, ListsInputImagesGivenAsDataUrls) {
  const std::string body =
      R"({"model":"m","input":[{"role":"user","content":[)"
      R"({"type":"input_text","text":"see"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,QUFB","detail":"auto"},)"
      R"({"type":"input_image","image_url":"https://example.com/a.png"},)"
      R"({"type":"input_image","file_id":"file_1"}]},)"
      R"({"type":"function_call_output","call_id":"c","output":[)"
      R"({"type":"input_image","image_url":"data:image/jpeg;base64,\/9j\/"}]}]})";
  auto request = read_responses_request(body);
  ASSERT_TRUE(request) << request.error();
  std::vector<std::string> literals;
  for (const types::InlineImage& image : request->images) {
    EXPECT_TRUE(image.data_url);
    EXPECT_FALSE(image.media_type);
    literals.push_back(request->body.substr(image.data.offset, image.data.length));
  }
  EXPECT_EQ(literals, (std::vector<std::string>{R"("data:image/png;base64,QUFB")",
                                                R"("data:image/jpeg;base64,\/9j\/")"}));
  ASSERT_EQ(request->texts.size(), 1u);  // the images are no texts
}

}  // namespace
}  // namespace quillfen::responses
