// Serving Responses clients from a chat-completions LLM: the request mapping (checked through
// the chat encoder's exact output), the whole answer mapping, and the event stream conversion
// fed whole, split at every byte position and byte by byte.
#include "responses/responses_chat_mapping.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <regex>
#include <tuple>

#include <boost/json/parse.hpp>

#include "responses/responses_event_tap.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_stream.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::responses {

// The answers test defines the same function. Inline functions of one name must be identical
// throughout a program, so change both together if the tests are linked into one binary.
inline void PrintTo(const ResponsesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cached_input << "," << u.output << "}";
}

namespace {

namespace json = boost::json;

// Turns success and failure into one string, so a table row can expect either with a plain
// comparison. The model in the encoded request is the second argument here, whatever the body
// names.
std::string mapped(std::string_view body) {
  auto request = to_chat_request(body, "local-llm");
  if (!request) return "error: " + request.error();
  return types::encode_chat_request(*request);
}

TEST(ResponsesChatRequest, WholeConversation) {
  // Mixes what maps with what has no counterpart in the expected request: the reasoning item, the
  // input_file part, the image in a tool output, the web_search tool, and the members strict,
  // store, reasoning and previous_response_id.
  const std::string body = R"({
    "model": "gpt-5", "instructions": "You are terse.",
    "input": [
      {"role": "developer", "content": "Answer in English."},
      {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "List the files."}, {"type": "input_text", "text": "Be quick."}]},
      {"type": "reasoning", "id": "rs_1", "summary": []},
      {"type": "message", "role": "assistant", "id": "msg_1", "status": "completed", "content": [
        {"type": "output_text", "text": "Listing.", "annotations": []}]},
      {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "ls",
       "arguments": "{\"path\":\".\"}"},
      {"type": "function_call", "call_id": "call_2", "name": "pwd", "arguments": "{}"},
      {"type": "function_call_output", "call_id": "call_1", "output": "a.txt\nb.txt"},
      {"type": "function_call_output", "call_id": "call_2",
       "output": [{"type": "input_text", "text": "/home"}, {"type": "input_image", "image_url": "x"}]},
      {"role": "user", "content": [
        {"type": "input_text", "text": "See:"},
        {"type": "input_image", "image_url": "data:image/png;base64,iVBORw0KGgo=", "detail": "low"},
        {"type": "input_file", "file_id": "file_1"},
        {"type": "input_image", "image_url": "https://example.com/a.png"}]}
    ],
    "tools": [
      {"type": "function", "name": "ls", "description": "List a directory", "strict": true,
       "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
      {"type": "web_search"}],
    "tool_choice": "required", "max_output_tokens": 1024, "temperature": 0.5, "top_p": 1,
    "stream": true, "store": false, "reasoning": {"effort": "low"}, "previous_response_id": null
  })";
  // Instructions come first as a system message, and the developer role becomes system too. Calls
  // that follow an assistant message join its tool_calls, so three items give one message. Text
  // parts alone are joined by a line feed into one string, while a message with an image stays a
  // list of parts. The detail of an image is written just where it was given, and streaming adds
  // the request for usage, which the event conversion later reads.
  EXPECT_EQ(
      mapped(body),
      R"({"model":"local-llm","messages":[)"
      R"({"role":"system","content":"You are terse."},)"
      R"({"role":"system","content":"Answer in English."},)"
      R"({"role":"user","content":"List the files.\nBe quick."},)"
      R"({"role":"assistant","content":"Listing.","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"pwd","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"a.txt\nb.txt","tool_call_id":"call_1"},)"
      R"({"role":"tool","content":"/home","tool_call_id":"call_2"},)"
      R"({"role":"user","content":[{"type":"text","text":"See:"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"low"}},)"
      R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]}],)"
      R"("temperature":0.5,"top_p":1,"max_tokens":1024,"stream":true,)"
      R"("stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"List a directory",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)"
      R"("tool_choice":"required"})");
}

TEST(ResponsesChatRequest, Forms) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Each expected text is the encoder's entire output, so a member that should be absent fails the
  // row as surely as a missing one. Absent values have defaults: a call without arguments gets
  // "{}" and a result without output gets "". A count too large for 32 bits is lowered to the
  // maximum and not refused: 99999999999 becomes 4294967295.
  const Case cases[] = {
      {"string input; null and empty instructions are left out",
       R"({"model":"m","instructions":null,"input":"Hi"})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"Hi"}]})"},
      {"empty instructions", R"({"model":"m","instructions":"","input":[]})",
       R"({"model":"local-llm","messages":[]})"},
      {"a call with no assistant message before it starts one; so does one after a result",
       R"({"model":"m","input":[{"role":"user","content":"go"},)"
       R"({"type":"function_call","call_id":"c1","name":"run"},)"
       R"({"type":"function_call_output","call_id":"c1"},)"
       R"({"type":"function_call","call_id":"c2","name":"run","arguments":"{\"a\":1}"}]})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"go"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"run","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"","tool_call_id":"c1"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function",)"
       R"("function":{"name":"run","arguments":"{\"a\":1}"}}]}]})"},
      {"system role; a message with nothing a chat model reads is left out",
       R"({"model":"m","input":[{"role":"system","content":"S"},)"
       R"({"role":"user","content":[{"type":"input_file","file_id":"f"}]},)"
       R"({"type":"item_reference","id":"msg_0"},{"type":"web_search_call","id":"ws"}]})",
       R"({"model":"local-llm","messages":[{"role":"system","content":"S"}]})"},
      {"escapes and non-ASCII text survive",
       R"({"model":"m","input":[{"role":"user","content":"tab\there \"q\" \u00e9 \\"}]})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"tab\there \"q\" )"
       "\xc3\xa9"
       R"( \\"}]})"},
      {"tool_choice naming a function; tools without or with null parameters",
       R"({"model":"m","input":[],"tools":[{"type":"function","name":"now"},)"
       R"({"type":"function","name":"later","parameters":null}],)"
       R"("tool_choice":{"type":"function","name":"now"}})",
       R"({"model":"local-llm","messages":[],"tools":[{"type":"function","function":{"name":"now"}},)"
       R"({"type":"function","function":{"name":"later"}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"now"}}})"},
      {"hosted tools and a choice among them give nothing",
       R"({"model":"m","input":[],"tools":[{"type":"file_search"},{"type":"custom","name":"x"}],)"
       R"("tool_choice":{"type":"web_search_preview"}})",
       R"({"model":"local-llm","messages":[]})"},
      {"a request that does not stream asks for no usage; counts are clamped",
       R"({"model":"m","input":[],"stream":false,"max_output_tokens":99999999999,)"
       R"("temperature":null})",
       R"({"model":"local-llm","messages":[],"max_tokens":4294967295,"stream":false})"},
      {"null members are left out",
       R"({"model":"m","input":[],"stream":null,"max_output_tokens":null,"top_p":null})",
       R"({"model":"local-llm","messages":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapped(c.body), c.expected) << c.name;
  }
}

TEST(ResponsesChatRequest, InvalidRequestsNameTheMember) {
  // Messages start with the path to the faulty member, with indexes counted from 0, and the first
  // fault in input order is reported: ["x", {"role":"tool"...}] complains about input[0], not
  // about the role in input[1]. Absent and wrong differ here: leaving out a call's arguments is
  // allowed, as the forms above show, but giving them as an object is an error. Likewise -1 and
  // 1.5 are refused as token counts, while a huge integer is clamped.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "the body must be a JSON object"},
      {R"({"input":"x"})", "model: a string is required"},
      {R"({"model":"m"})", "input: a string or an array of items is required"},
      {R"({"model":"m","input":{}})", "input: a string or an array of items is required"},
      {R"({"model":"m","input":"x","instructions":["a"]})", "instructions: a string is required"},
      {R"({"model":"m","input":[1]})", "input[0]: an item must be an object"},
      {R"({"model":"m","input":[{"content":"x"}]})", "input[0]: an item needs a type or a role"},
      {R"({"model":"m","input":["x",{"role":"tool","content":"x"}]})",
       "input[0]: an item must be an object"},
      {R"({"model":"m","input":[{"role":"user","content":"a"},{"role":"tool","content":"x"}]})",
       "input[1].role: must be user, assistant, system or developer"},
      {R"({"model":"m","input":[{"type":"message","content":"x"}]})",
       "input[0].role: must be user, assistant, system or developer"},
      {R"({"model":"m","input":[{"role":"user"}]})",
       "input[0].content: a string or an array of parts is required"},
      {R"({"model":"m","input":[{"role":"user","content":7}]})",
       "input[0].content: a string or an array of parts is required"},
      {R"({"model":"m","input":[{"role":"user","content":["hi"]}]})",
       "input[0].content[0]: a part must be an object"},
      {R"({"model":"m","input":[{"role":"user","content":[{"text":"hi"}]}]})",
       "input[0].content[0].type: a string is required"},
      {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text"}]}]})",
       "input[0].content[0].text: a string is required"},
      {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","file_id":"f"}]}]})",
       "input[0].content[0]: an input_image needs an image_url"},
      {R"({"model":"m","input":[{"type":"function_call","name":"f"}]})",
       "input[0].call_id: a string is required"},
      {R"({"model":"m","input":[{"type":"function_call","call_id":"c"}]})",
       "input[0].name: a string is required"},
      {R"({"model":"m","input":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}]})",
       "input[0].arguments: a string is required"},
      {R"({"model":"m","input":[{"type":"function_call_output","output":"x"}]})",
       "input[0].call_id: a string is required"},
      {R"({"model":"m","input":[{"type":"function_call_output","call_id":"c","output":1}]})",
       "input[0].output: a string or an array of parts is required"},
      {R"({"model":"m","input":[],"tools":{}})", "tools: an array is required"},
      {R"({"model":"m","input":[],"tools":[1]})", "tools[0]: a tool must be an object"},
      {R"({"model":"m","input":[],"tools":[{"name":"f"}]})", "tools[0].type: a string is required"},
      {R"({"model":"m","input":[],"tools":[{"type":"function"}]})",
       "tools[0].name: a string is required"},
      {R"({"model":"m","input":[],"tool_choice":"any"})",
       "tool_choice: must be auto, none, required or an object"},
      {R"({"model":"m","input":[],"tool_choice":{"name":"f"}})",
       "tool_choice: must be auto, none, required or an object"},
      {R"({"model":"m","input":[],"tool_choice":{"type":"function"}})",
       "tool_choice.name: a string is required"},
      {R"({"model":"m","input":[],"max_output_tokens":-1})",
       "max_output_tokens: a non-negative integer is required"},
      {R"({"model":"m","input":[],"max_output_tokens":1.5})",
       "max_output_tokens: a non-negative integer is required"},
      {R"({"model":"m","input":[],"stream":"yes"})", "stream: must be true or false"},
      {R"({"model":"m","input":[],"temperature":"hot"})", "temperature: a number is required"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(mapped(body), "error: " + error) << body;
  }
  // What follows this prefix is the parser's own wording, so just the prefix is compared.
  EXPECT_TRUE(mapped(R"({"model":)").starts_with("error: the body is not valid JSON: "));
}

// ---- whole answers ----

// The answer with created_at checked and set to 0, so that it compares exactly.
json::value answer(std::string_view chat) {
  // The clock is read on both sides of the conversion, so the written time must lie between the
  // two readings, ends included.
  const std::int64_t before = unix_time_now();
  json::value out = json::parse(to_responses_answer(chat, "gpt-x"));
  const std::int64_t after = unix_time_now();
  // Error bodies have no created_at and pass through unchanged. The pointer leads into out, so
  // setting the member to 0 changes the value that is returned.
  if (auto* response = out.if_object(); response != nullptr && response->contains("created_at")) {
    const std::int64_t created_at = response->at("created_at").as_int64();
    EXPECT_LE(before, created_at);
    EXPECT_LE(created_at, after);
    (*response)["created_at"] = 0;
  }
  return out;
}

TEST(ResponsesChatAnswer, TextAnswer) {
  // Both ids are built from the chat id with a prefix, and the model is the name passed in, not
  // the "qwen" that answered. The cached 8 tokens are part of the 12 prompt tokens and are not
  // added again: 12 + 3 = 15.
  EXPECT_EQ(
      answer(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"qwen",)"
             R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello \"there\""},)"
             R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,)"
             R"("total_tokens":15,"prompt_tokens_details":{"cached_tokens":8}}})"),
      json::parse(R"({"id":"resp_chatcmpl-1","object":"response","created_at":0,)"
                  R"("status":"completed","error":null,"incomplete_details":null,"model":"gpt-x",)"
                  R"("output":[{"id":"msg_chatcmpl-1","type":"message","status":"completed",)"
                  R"("role":"assistant","content":[{"type":"output_text","text":"Hello \"there\"",)"
                  R"("annotations":[]}]}],"parallel_tool_calls":true,"tool_choice":"auto",)"
                  R"("tools":[],"usage":{"input_tokens":12,"input_tokens_details":)"
                  R"({"cached_tokens":8},"output_tokens":3,"output_tokens_details":)"
                  R"({"reasoning_tokens":0},"total_tokens":15}})"));
}

TEST(ResponsesChatAnswer, ToolCallsBecomeFunctionCallItems) {
  // Four calls show how much may be missing. Arguments that are not JSON are passed on as they
  // are, and arguments given as an object are written out as text. The third call has no id and
  // gets one made up, whose 3 is also its place in the output after the message and two calls. The
  // fourth has no name and gives no item.
  const json::value out = answer(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":[{"type":"text",)"
      R"("text":"Checking."}],"tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"bad","arguments":"not json"}},)"
      R"({"type":"function","function":{"name":"obj","arguments":{"a":1}}},)"
      R"({"type":"function","function":{"arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}]})");
  // Without a chat id the fixed local ids are used, the same ones as in the local answer.
  EXPECT_EQ(out.at("id"), "resp_quillfen_local");
  EXPECT_EQ(out.at("status"), "completed");
  EXPECT_EQ(out.at("output"), json::parse(R"([
    {"id":"msg_quillfen_local","type":"message","status":"completed","role":"assistant",
     "content":[{"type":"output_text","text":"Checking.","annotations":[]}]},
    {"id":"fc_call_1","type":"function_call","status":"completed","call_id":"call_1","name":"ls",
     "arguments":"{\"path\":\".\"}"},
    {"id":"fc_call_2","type":"function_call","status":"completed","call_id":"call_2","name":"bad",
     "arguments":"not json"},
    {"id":"fc_call_quillfen_3","type":"function_call","status":"completed",
     "call_id":"call_quillfen_3","name":"obj","arguments":"{\"a\":1}"}])"));
  // Missing usage is counted as zero here; the event stream falls back on an estimate of the
  // input.
  EXPECT_EQ(out.at("usage").at("input_tokens").as_int64(), 0);

  // Only tool calls: no empty message before them.
  const json::value calls_only = answer(
      R"({"id":"c","choices":[{"message":{"content":null,"tool_calls":[{"id":"k","function":)"
      R"({"name":"f"}}]},"finish_reason":"tool_calls"}]})");
  // Guards the indexed access below and shows that null content adds no message when there are
  // calls.
  ASSERT_EQ(calls_only.at("output").as_array().size(), 1u);
  // A call without arguments gives an empty JSON object as text, so a client can still parse it.
  EXPECT_EQ(calls_only.at("output").at(0).at("arguments"), "{}");
}

TEST(ResponsesChatAnswer, FinishReasons) {
  // The first column is raw JSON, quotes included, because it is pasted into the body; that is how
  // null can be a row. The third column is the expected reason, where empty means that
  // incomplete_details is null.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"("stop")", "completed", ""},
      {R"("tool_calls")", "completed", ""},
      {"null", "completed", ""},
      {R"("length")", "incomplete", "max_output_tokens"},
      {R"("content_filter")", "incomplete", "content_filter"},
  };
  for (const auto& [finish, status, reason] : cases) {
    const json::value out =
        answer(R"({"choices":[{"message":{"content":""},"finish_reason":)" + finish + "}]}");
    EXPECT_EQ(out.at("status").as_string(), status) << finish;
    if (reason.empty()) {
      EXPECT_TRUE(out.at("incomplete_details").is_null()) << finish;
    } else {
      // The chat word "length" has to turn into "max_output_tokens", while "content_filter" keeps
      // its name.
      EXPECT_EQ(out.at("incomplete_details"), (json::object{{"reason", reason}})) << finish;
    }
    // Even an empty answer has its one message.
    EXPECT_EQ(out.at("output").at(0).at("content"),
              json::parse(R"([{"type":"output_text","text":"","annotations":[]}])"))
        << finish;
  }
}

TEST(ResponsesChatAnswer, UnreadableAnswersGiveErrorBodies) {
  // The converter answers every row with an error body of type server_error and does not fail
  // itself. An upstream error is recognised both as an object with a message and as a bare string,
  // and its words must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>502</html>", "not a JSON object"},
      {R"({"error":{"message":"model not loaded","type":"server_error"}})", "model not loaded"},
      {R"({"error":"busy"})", "busy"},
      {R"({"choices":[]})", "no message"},
  };
  for (const auto& [chat, words] : cases) {
    const json::value out = answer(chat);
    EXPECT_EQ(out.at("error").at("type"), "server_error") << chat;
    // Looks for the words inside the message, so the text around them is free to change.
    EXPECT_NE(std::string(out.at("error").at("message").as_string()).find(words), std::string::npos)
        << chat;
  }
}

// ---- event streams ----

struct Event {
  // Taken from the event line; parse_events checks that it equals the type member of the data.
  std::string name;
  json::value data;
};

std::vector<Event> parse_events(std::string_view stream) {
  std::vector<Event> events;
  while (!stream.empty()) {
    // Finding a blank line means there is a line feed too, so once end has been tested lf is
    // valid. The order of the conditions below relies on that: with lf unset, the later ones would
    // work on a meaningless position.
    const auto end = stream.find("\n\n");
    const auto lf = stream.find('\n');
    // The second line feed must be the one that starts the blank line, which rules out an event
    // with more than two lines.
    if (end == std::string_view::npos || !stream.starts_with("event: ") ||
        stream.substr(lf + 1).substr(0, 6) != "data: " || stream.find('\n', lf + 1) != end) {
      ADD_FAILURE() << "malformed event: " << stream;
      break;
    }
    // The data starts 7 bytes after the line feed: 1 for the line feed itself and 6 for "data: ".
    // Text that is not JSON throws here and so fails the test.
    events.push_back(
        {std::string(stream.substr(7, lf - 7)), json::parse(stream.substr(lf + 7, end - lf - 7))});
    EXPECT_EQ(events.back().data.at("type").as_string(), events.back().name);
    // The event is already stored, so its index is the size minus one; the first must carry 0.
    EXPECT_EQ(events.back().data.at("sequence_number").as_int64(),
              static_cast<std::int64_t>(events.size() - 1));
    stream.remove_prefix(end + 2);
  }
  return events;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The creation time is the only thing that may differ between two conversions.
std::string without_times(const std::string& events) {
  // Static because the function runs once for each split position, and building the expression
  // each time would be slow.
  static const std::regex created_at("\"created_at\":[0-9]+");
  return std::regex_replace(events, created_at, "\"created_at\":0");
}

std::string convert(const std::vector<std::string>& pieces) {
  // No source stream is given because the pieces are fed by hand. The 30 is the input estimate
  // that shows up as input_tokens when the chat stream brings no usage.
  ChatToResponsesEvents converter(nullptr, "gpt-x", 30);
  std::string out;
  for (const auto& p : pieces) out += converter.feed(p);
  // finish() comes last and its text belongs to the result: it handles a last line without a line
  // end and closes a stream that had no [DONE].
  return without_times(out + converter.finish());
}

// The conversion must not depend on where the chat stream was cut.
std::string convert_at_every_split(const std::string& stream) {
  const std::string whole = convert({stream});
  // Runs up to and including the size, so the first and last rounds feed an empty piece, which
  // must change nothing. The cuts fall inside field names, escapes and \r\n pairs as well. The
  // work grows with the square of the length, so keep the streams short.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(convert({stream.substr(0, i), stream.substr(i)}), whole) << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  // With one byte per call, state has to survive many calls, not just one cut. For an empty stream
  // no piece is fed and finish() does everything.
  EXPECT_EQ(convert(bytes), whole) << "byte by byte";
  // All the variants were compared with this one, so callers need to check just the uncut result.
  return whole;
}

// Covers the variety of a real stream: a first chunk with a role and empty content, \r\n line
// ends, a comment, "data:" without the space, arguments in pieces, a second call that arrives
// complete, and usage in a chunk of its own with no choices, after the finish reason.
const std::string chat_stream =
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"qwen\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
    "\"finish_reason\":null}]}\n\n"
    "data: {\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
    "\"Let me \\\"look\\\".\"},\"finish_reason\":null}]}\r\n\r\n"
    ": keep-alive\n\n"
    "data:{\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\\n\"}}]}\n\n"
    "data: "
    "{\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"id\":\"call_a\",\"type\":\"function\",\"function\":{\"name\":\"ls\",\"arguments\":\"\"}}]}}]"
    "}\n\n"
    "data: "
    "{\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"function\":{\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
    "data: "
    "{\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"function\":{\"arguments\":\"\\\".\\\"}\"}}]}}]}\n\n"
    "data: "
    "{\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,"
    "\"id\":\"call_b\",\"type\":\"function\",\"function\":{\"name\":\"cat\",\"arguments\":"
    "\"{\\\"file\\\":\\\"a.txt\\\"}\"}}]}}]}\n\n"
    "data: {\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{},"
    "\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"id\":\"chatcmpl-9\",\"choices\":[],\"usage\":{\"prompt_tokens\":40,"
    "\"completion_tokens\":22,\"total_tokens\":62,\"prompt_tokens_details\":"
    "{\"cached_tokens\":16}}}\n\n"
    "data: [DONE]\n\n";

TEST(ChatToResponsesEvents, TextAndToolCallsAtEverySplit) {
  const std::string out = convert_at_every_split(chat_stream);
  const std::vector<Event> events = parse_events(out);
  // Three chunks carry content but there are two text deltas, because the empty one gives no
  // event; the empty arguments that open the first call give none either. The first call closes
  // the message, and the second call closes the first, so each item is finished before the next is
  // added.
  ASSERT_EQ(
      names(events),
      (std::vector<std::string>{
          "response.created", "response.in_progress",
          // the message
          "response.output_item.added", "response.content_part.added", "response.output_text.delta",
          "response.output_text.delta", "response.output_text.done", "response.content_part.done",
          "response.output_item.done",
          // the first call
          "response.output_item.added", "response.function_call_arguments.delta",
          "response.function_call_arguments.delta", "response.function_call_arguments.done",
          "response.output_item.done",
          // the second call
          "response.output_item.added", "response.function_call_arguments.delta",
          "response.function_call_arguments.done", "response.output_item.done",
          "response.completed"}));

  // The id comes from the chat stream, so the first event cannot be written before a chunk has
  // been read.
  const json::value& created = events[0].data.at("response");
  EXPECT_EQ(created.at("id"), "resp_chatcmpl-9");
  EXPECT_EQ(created.at("model"), "gpt-x");
  EXPECT_EQ(created.at("status"), "in_progress");

  // Each item's deltas, put together, are what its done events and the completed response say;
  // every item event names the item's place and id.
  const json::value& completed = events.back().data.at("response");
  const json::array& output = completed.at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  // Pieces collected by output_index, so deltas credited to the wrong item make a comparison below
  // fail.
  std::map<std::int64_t, std::string> deltas_of;
  for (const auto& e : events) {
    const json::object& data = e.data.as_object();
    // The events about the response as a whole have no place in the output and are skipped.
    if (!data.contains("output_index")) continue;
    const std::int64_t index = data.at("output_index").as_int64();
    // Looks the item up in the final response, so an index that was announced but is missing there
    // throws and fails the test.
    const json::value& item = output.at(static_cast<std::size_t>(index));
    if (data.contains("item_id")) {
      EXPECT_EQ(data.at("item_id"), item.at("id")) << e.name;
    }
    if (data.contains("delta")) deltas_of[index] += std::string(data.at("delta").as_string());
    if (e.name == "response.output_item.done") {
      EXPECT_EQ(data.at("item"), item);
    } else if (e.name == "response.output_text.done") {
      // Compares with what has been collected so far, so this also requires the deltas to come
      // before their done event.
      EXPECT_EQ(data.at("text").as_string(), deltas_of[index]);
    } else if (e.name == "response.function_call_arguments.done") {
      EXPECT_EQ(data.at("arguments").as_string(), deltas_of[index]);
    }
  }
  // The text is the two non-empty pieces joined, with the line feed from the second at its end.
  EXPECT_EQ(output[0], json::parse(R"({"id":"msg_chatcmpl-9","type":"message",)"
                                   R"("status":"completed","role":"assistant","content":[)"
                                   R"({"type":"output_text","text":"Let me \"look\".\n",)"
                                   R"("annotations":[]}]})"));
  EXPECT_EQ(output[1], json::parse(R"({"id":"fc_call_a","type":"function_call",)"
                                   R"("status":"completed","call_id":"call_a","name":"ls",)"
                                   R"("arguments":"{\"path\":\".\"}"})"));
  EXPECT_EQ(output[2].at("call_id"), "call_b");
  // The arguments are JSON written inside a string, so they are parsed a second time; this
  // compares their meaning and not their spacing.
  EXPECT_EQ(json::parse(output[2].at("arguments").as_string()), json::parse(R"({"file":"a.txt"})"));
  EXPECT_EQ(completed.at("status"), "completed");
  // These figures arrive after the finish reason, so the completed event has to wait for them and
  // cannot be written as soon as the reason is seen.
  EXPECT_EQ(completed.at("usage"),
            json::parse(R"({"input_tokens":40,"input_tokens_details":{"cached_tokens":16},)"
                        R"("output_tokens":22,"output_tokens_details":{"reasoning_tokens":0},)"
                        R"("total_tokens":62})"));
  // An item is added with nothing in it yet.
  EXPECT_EQ(events[2].data.at("item").at("content"), json::array{});
  // Event 9 adds the first call: 2 events for the response and 7 for the message come before it.
  EXPECT_EQ(events[9].data.at("item").at("arguments"), "");

  // A Responses client counts the chat stream's own figures.
  std::vector<ResponsesUsage> usages;
  {
    ResponsesEventTap tap(nullptr, [&](const ResponsesUsage& u) { usages.push_back(u); });
    tap.tap(out);
  }
  // The last event is read by the same tap that counts real answers: 40 in, 16 of them cached, 22
  // out.
  EXPECT_EQ(usages, (std::vector<ResponsesUsage>{{40, 16, 22}}));
}

TEST(ChatToResponsesEvents, EndingsAndErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
    std::string status;  // of the last event's response
  };
  // Has no line end, so each case below can choose its own: none, \r\n or a blank line.
  const std::string text_chunk =
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}";
  const std::string error_chunk = "data: {\"error\":{\"message\":\"out of memory\"}}";
  // The six events of one complete message with a single delta. The first three leave the item
  // open, which is what the error case uses.
  const std::vector<std::string> text_item{
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done",  "response.content_part.done",  "response.output_item.done"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& middle,
                 std::vector<std::string> tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> start{"response.created", "response.in_progress"};
  // The opening two events come even when the stream is empty, so a client sees a whole response
  // every time. An error chunk stops the conversion: the text and [DONE] after it are ignored, and
  // the open message gets no done events. A chunk at the very end without a line end still counts,
  // as the token limit case shows.
  const Case cases[] = {
      {"cut short by the token limit, without [DONE] or a last line end",
       text_chunk + "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}",
       with(start, text_item, {"response.incomplete"}), "incomplete"},
      {"nothing at all", "", with(start, {}, {"response.completed"}), "completed"},
      {"only [DONE]; what follows it is ignored", "data: [DONE]\n\n" + text_chunk + "\n\n",
       with(start, {}, {"response.completed"}), "completed"},
      {"an error ends the stream and fails the response, its open item unfinished",
       text_chunk + "\n\n" + error_chunk + "\n\n" + text_chunk + "\n\ndata: [DONE]\n\n",
       with(start, {text_item.begin(), text_item.begin() + 3}, {"error", "response.failed"}),
       "failed"},
      {"an error before anything else still fails a response", error_chunk + "\n\n",
       with(start, {}, {"error", "response.failed"}), "failed"},
      {"lines that are not chunks are passed over",
       "event: ping\nid: 1\n: note\ndata: not json\ndata: [1]\n\n" + text_chunk + "\r\n",
       with(start, text_item, {"response.completed"}), "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endings are tried at every cut too, since a lost last line or a missed [DONE] can depend
    // on where a piece stops.
    const std::vector<Event> events = parse_events(convert_at_every_split(c.stream));
    ASSERT_EQ(names(events), c.events);
    // Holds for the failed cases as well, because response.failed follows the error event and
    // carries the response.
    const json::value& last = events.back().data.at("response");
    EXPECT_EQ(last.at("status").as_string(), c.status);
    // Also matters when no chunk gave an id: whichever id the first event used must be kept to the
    // end.
    EXPECT_EQ(last.at("id").as_string(),
              events[0].data.at("response").at("id").as_string());  // one response throughout
    for (const auto& e : events) {
      if (e.name == "response.output_text.delta") {
        EXPECT_EQ(e.data.at("delta"), "Hi");
      }
      if (e.name == "error") {
        EXPECT_EQ(e.data.at("code"), "server_error");
        EXPECT_EQ(e.data.at("message"), "out of memory");
      }
    }
    if (c.status == "incomplete") {
      EXPECT_EQ(last.at("incomplete_details"), (json::object{{"reason", "max_output_tokens"}}));
    }
    if (c.status == "failed") {
      // The upstream words appear twice, in the error event and again in the failed response.
      EXPECT_EQ(last.at("error"),
                json::parse(R"({"code":"server_error","message":"out of memory"})"));
      // Empty although part of a message may already have been sent: the unfinished item is not
      // listed.
      EXPECT_TRUE(last.at("output").as_array().empty());
      EXPECT_TRUE(last.at("usage").is_null());
    }
    // Three events mean that no message was sent, which picks out the empty stream and the one
    // with just [DONE].
    if (c.status == "completed" && events.size() == 3) {
      // Without usage in the stream, the input count is the estimate.
      EXPECT_EQ(last.at("usage").at("input_tokens").as_int64(), 30);
      EXPECT_EQ(last.at("usage").at("output_tokens").as_int64(), 0);
      // No chunk supplied an id, so the fixed local one is used.
      EXPECT_EQ(last.at("id"), "resp_quillfen_local");
    }
  }
}

TEST(ChatToResponsesEvents, TextAfterACallIsANewMessage) {
  // The call has no id, and the text after it closes it. The last chunk then adds to index 0
  // again, when that call is already done.
  const std::string stream =
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"name\":\"ls\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"Done.\"}}]}\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"arguments\":\"late\"}}]}}]}\n\n";
  const std::vector<Event> events = parse_events(convert_at_every_split(stream));
  const json::array& output = events.back().data.at("response").at("output").as_array();
  // Two items, so the late arguments did not open a third; the assertion also guards the indexes
  // below.
  ASSERT_EQ(output.size(), 2u);
  // Ids made up for what the stream did not name are unique within the response.
  EXPECT_EQ(output[0].at("call_id"), "call_quillfen_0");
  EXPECT_EQ(output[0].at("id"), "fc_call_quillfen_0");
  EXPECT_EQ(output[0].at("arguments"), "{}");  // the late piece of a closed call is dropped
  // The suffix is the item's place in the output. A message at place 0 has none, as in
  // msg_chatcmpl-9 above, so a later message cannot share its id.
  EXPECT_EQ(output[1].at("id"), "msg_c_1");
  EXPECT_EQ(output[1].at("content").at(0).at("text"), "Done.");
}

// Runs one read to its end and gives back its result: a failure, a chunk, or success with no value
// at the end of the stream.
http::ChunkResult pull(http::BodyStream& stream) { return test::run_awaitable(stream.next()); }

TEST(ChatToResponsesEvents, AsABodyStream) {
  std::deque<test::ScriptedStream::Item> items;
  // A piece without a line end and a keep-alive comment give no events; they are not handed
  // out as empty chunks.
  const std::size_t first_event_end = chat_stream.find("\n\n") + 2;
  // The first 100 bytes stop inside the first chunk's line, the second item completes it, and the
  // comment arrives alone. The converter has to read on past items that give nothing.
  items.push_back(test::scripted_chunk(chat_stream.substr(0, 100)));
  items.push_back(test::scripted_chunk(chat_stream.substr(100, first_event_end - 100)));
  items.push_back(test::scripted_chunk(": keep-alive\n\n"));
  items.push_back(test::scripted_chunk(chat_stream.substr(first_event_end)));
  // Now the converter owns a source and pulls from it, where the earlier tests fed it by hand. The
  // other arguments equal those in convert(), which the comparison below depends on.
  ChatToResponsesEvents converter(std::make_unique<test::ScriptedStream>(std::move(items)), "gpt-x",
                                  30);
  std::string out;
  for (;;) {
    http::ChunkResult item = pull(converter);
    ASSERT_TRUE(item);
    // The end is a success without a value, so it must be told apart from a failure, which the
    // assertion above catches.
    if (!item->has_value()) break;
    // An empty chunk would look like progress to a reader although no event was written.
    EXPECT_FALSE((*item)->empty());
    out += **item;
  }
  // Pulling must give the same bytes as feeding, so the closing events have to be handed out
  // before the end is reported.
  EXPECT_EQ(without_times(out), convert({chat_stream}));

  // Declared before the converter because the source keeps its address and sets it on cancel.
  bool cancelled = false;
  std::deque<test::ScriptedStream::Item> failing;
  // These 300 bytes hold two whole chunks and the start of a third, so the first read has events
  // to give before the failure is met.
  failing.push_back(test::scripted_chunk(chat_stream.substr(0, 300)));
  failing.push_back(test::scripted_failure(Error::llm("connection reset")));
  ChatToResponsesEvents cut(std::make_unique<test::ScriptedStream>(std::move(failing), &cancelled),
                            "gpt-x");
  ASSERT_TRUE(pull(cut));
  // A failure of the source itself is passed on as a failure with its own message. It is not
  // turned into a response.failed event as an error chunk inside the stream is.
  http::ChunkResult failed = pull(cut);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "connection reset");
  // The cancel has to reach the source, even after a read has failed.
  cut.cancel();
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace quillfen::responses
