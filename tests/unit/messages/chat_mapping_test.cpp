// Serving Messages clients from a chat-completions LLM: the request mapping (checked through
// the chat encoder's exact output), the whole answer mapping, and the event stream conversion
// fed whole, split at every byte position and byte by byte.
#include "messages/chat_mapping.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <boost/json/parse.hpp>

#include "messages/messages_event_tap.hpp"
#include "support/run_awaitable.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::messages {
namespace {

namespace json = boost::json;

// Runs the mapping and then the encoder, so one string shows the final request. Failures come back
// as text with "error: " in front, which lets the same helper serve the valid and the invalid
// bodies.
std::string mapped(std::string_view body) {
  auto request = to_chat_request(body, "local-llm");
  if (!request) return "error: " + request.error();
  return types::encode_chat_request(*request);
}

// One request that uses most features at once, so that the order of the resulting messages and
// members is checked together; the single forms follow in the next test.
TEST(ChatRequestMapping, WholeConversation) {
  const std::string body = R"({
    "model": "claude-sonnet-4-5", "max_tokens": 1024,
    "system": [{"type": "text", "text": "You are terse."},
               {"type": "text", "text": "Answer in English.", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": "List the files."},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "ls will do", "signature": "c2ln"},
        {"type": "text", "text": "Listing."},
        {"type": "tool_use", "id": "toolu_1", "name": "ls", "input": {"path": "."}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "toolu_1",
         "content": [{"type": "text", "text": "a.txt"}, {"type": "text", "text": "b.txt"}]},
        {"type": "text", "text": "Which is newer?"}]},
      {"role": "user", "content": [
        {"type": "text", "text": "See:"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}},
        {"type": "image", "source": {"type": "url", "url": "https://example.com/a.png"}}]}
    ],
    "tools": [
      {"name": "ls", "description": "List a directory",
       "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}}},
      {"type": "web_search_20250305", "name": "web_search", "max_uses": 3}],
    "tool_choice": {"type": "any"},
    "temperature": 0.5, "stop_sequences": ["END"], "stream": true, "metadata": {"user_id": "u"}
  })";
  // The two system blocks become one message, joined by a line feed. A tool result turns into a
  // message of its own and comes before the text from the same user turn. Two user turns in a row
  // stay separate. Text alone becomes a plain string, while text with images stays a list of
  // parts, and a base64 image becomes a data URL. Tool input is sent as a string of JSON. The
  // thinking block, cache_control, metadata and the web search tool have no counterpart and
  // disappear. Streaming adds the request for usage figures.
  EXPECT_EQ(
      mapped(body),
      R"({"model":"local-llm","messages":[)"
      R"({"role":"system","content":"You are terse.\nAnswer in English."},)"
      R"({"role":"user","content":"List the files."},)"
      R"({"role":"assistant","content":"Listing.","tool_calls":[{"id":"toolu_1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]},)"
      R"({"role":"tool","content":"a.txt\nb.txt","tool_call_id":"toolu_1"},)"
      R"({"role":"user","content":"Which is newer?"},)"
      R"({"role":"user","content":[{"type":"text","text":"See:"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},)"
      R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]}],)"
      R"("temperature":0.5,"max_tokens":1024,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"List a directory",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)"
      R"("tool_choice":"required","stop":["END"]})");
}

// Short requests, each for one or two rules, with the name saying which. The names appear in the
// failure output, so keep them telling.
TEST(ChatRequestMapping, Forms) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Some outcomes are easy to overlook. An assistant turn with only a tool call gets a null
  // content, whereas a tool result without content gets an empty string, and its is_error flag is
  // dropped. A tool without a schema is sent without parameters, and when no tool is left the
  // tools member is omitted altogether. A max_tokens of 99999999999 does not fit 32 bits and is
  // held at 4294967295. Members missing from the input, such as stream, stay missing in the
  // output.
  const Case cases[] = {
      {"string system; an assistant with only a tool call has no content",
       R"({"model":"m","system":"Be brief.","messages":[{"role":"assistant","content":[)"
       R"({"type":"tool_use","id":"t1","name":"run","input":{}}]}]})",
       R"({"model":"local-llm","messages":[{"role":"system","content":"Be brief."},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function",)"
       R"("function":{"name":"run","arguments":"{}"}}]}]})"},
      {"null and empty system are left out; a system role stays",
       R"({"model":"m","system":null,"messages":[{"role":"system","content":"S"},)"
       R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}]})",
       R"({"model":"local-llm","messages":[{"role":"system","content":"S"},)"
       R"({"role":"user","content":"A\nB"}]})"},
      {"empty system", R"({"model":"m","system":[],"messages":[{"role":"user","content":"U"}]})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"U"}]})"},
      {"tool results alone give only tool messages",
       R"({"model":"m","messages":[{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
       R"({"type":"tool_result","tool_use_id":"t2","is_error":true}]}]})",
       R"({"model":"local-llm","messages":[{"role":"tool","content":"ok","tool_call_id":"t1"},)"
       R"({"role":"tool","content":"","tool_call_id":"t2"}]})"},
      {"blocks without a chat form are skipped",
       R"({"model":"m","messages":[{"role":"user","content":[)"
       R"({"type":"document","source":{"type":"text","data":"x"}},{"type":"text","text":"T"},)"
       R"({"type":"tool_use","id":"t","name":"n","input":{}}]}]})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"T"}]})"},
      {"escapes and non-ASCII text survive",
       R"({"model":"m","messages":[{"role":"user","content":"tab\there \"q\" \u00e9 \\"}]})",
       R"({"model":"local-llm","messages":[{"role":"user","content":"tab\there \"q\" )"
       "\xc3\xa9"
       R"( \\"}]})"},
      {"tool_choice naming a tool; tools without schema",
       R"({"model":"m","messages":[],"tools":[{"type":"custom","name":"now"}],)"
       R"("tool_choice":{"type":"tool","name":"now"}})",
       R"({"model":"local-llm","messages":[],"tools":[{"type":"function","function":{"name":"now"}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"now"}}})"},
      {"tool_choice auto; only server tools give no tools",
       R"({"model":"m","messages":[],"tools":[{"type":"bash_20250124","name":"bash"}],)"
       R"("tool_choice":{"type":"auto"}})",
       R"({"model":"local-llm","messages":[],"tool_choice":"auto"})"},
      {"a request that does not stream asks for no usage",
       R"({"model":"m","messages":[],"stream":false,"max_tokens":99999999999})",
       R"({"model":"local-llm","messages":[],"max_tokens":4294967295,"stream":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapped(c.body), c.expected) << c.name;
  }
}

// The messages are meant for the client's author, so they give the path to the faulty member with
// zero-based indexes, such as messages[1].content[0].text for the first block of the second
// message.
TEST(ChatRequestMapping, InvalidRequestsNameTheMember) {
  // Every body has exactly one fault, or lacks everything else the mapping could complain about
  // first. In the second row, for instance, messages is valid and only model is missing. Tool
  // messages are refused because a Messages client sends results as blocks inside a user turn.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "the body must be a JSON object"},
      {R"({"messages":[]})", "model: a string is required"},
      {R"({"model":"m","messages":{}})", "messages: an array is required"},
      {R"({"model":"m","messages":[1]})", "messages[0]: a message must be an object"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
       "messages[0].role: must be user or assistant"},
      {R"({"model":"m","messages":[{"role":"user"}]})",
       "messages[0].content: a string or an array of blocks is required"},
      {R"({"model":"m","messages":[{"role":"user","content":["hi"]}]})",
       "messages[0].content[0]: a block must be an object"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text"}]}]})",
       "messages[1].content[0].text: a string is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png"}}]}]})",
       "messages[0].content[0]: an image needs a base64 or url source"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","name":"n"}]}]})",
       "messages[0].content[0]: a tool_use needs an id and a name"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result"}]}]})",
       "messages[0].content[0].tool_use_id: a string is required"},
      {R"({"model":"m","messages":[],"system":5})",
       "system: a string or an array of text blocks is required"},
      {R"({"model":"m","messages":[],"tools":{}})", "tools: an array is required"},
      {R"({"model":"m","messages":[],"tools":[{"description":"x"}]})",
       "tools[0].name: a string is required"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"some"}})",
       "tool_choice.type: must be auto, any, tool or none"},
      {R"({"model":"m","messages":[],"max_tokens":-1})",
       "max_tokens: a non-negative integer is required"},
      {R"({"model":"m","messages":[],"max_tokens":1.5})",
       "max_tokens: a non-negative integer is required"},
      {R"({"model":"m","messages":[],"stream":"yes"})", "stream: must be true or false"},
      {R"({"model":"m","messages":[],"temperature":"hot"})", "temperature: a number is required"},
      {R"({"model":"m","messages":[],"stop_sequences":[1]})",
       "stop_sequences: an array of strings is required"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(mapped(body), "error: " + error) << body;
  }
  // The rest of this message comes from the JSON parser, so only its fixed beginning is compared.
  EXPECT_TRUE(mapped(R"({"model":)").starts_with("error: the body is not valid JSON: "));
}

// ---- whole answers ----

json::value answer(std::string_view chat) {
  // Parsing the result lets the tests below look at members without depending on their order, and
  // it throws if the mapping ever produces invalid JSON.
  return json::parse(to_messages_answer(chat, "claude-x"));
}

// The one whole answer that is compared as text, which pins the member order and the escaping as
// well.
TEST(ChatAnswerMapping, TextAnswer) {
  // The id gains the prefix msg_, and the model is the name the caller passed in, not the "qwen"
  // that the LLM reported. The total of 15 tokens is dropped because the Messages form has only
  // the two separate counts.
  EXPECT_EQ(
      to_messages_answer(
          R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"qwen",)"
          R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello \"there\""},)"
          R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,)"
          R"("total_tokens":15}})",
          "claude-x"),
      R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","model":"claude-x",)"
      R"("content":[{"type":"text","text":"Hello \"there\""}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3}})");
}

TEST(ChatAnswerMapping, ToolCallsBecomeToolUseBlocks) {
  // The three calls differ in their arguments: a string of valid JSON, a string that is not JSON,
  // and an object where a string belongs. The last one also has no id.
  const json::value out = answer(
      R"({"id":"c2","choices":[{"index":0,"message":{"role":"assistant","content":"Checking.",)"
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"bad","arguments":"not json"}},)"
      R"({"type":"function","function":{"name":"obj","arguments":{"a":1}}}]},)"
      R"("finish_reason":"stop"}]})");
  // The LLM said "stop", but the presence of tool calls decides; a client told "end_turn" might
  // not run the tools.
  EXPECT_EQ(out.at("stop_reason"), "tool_use");
  const json::array& content = out.at("content").as_array();
  // One text block and three tool calls. The check has to stop the test because the lines below
  // index the array.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0], json::parse(R"({"type":"text","text":"Checking."})"));
  EXPECT_EQ(content[1],
            json::parse(R"({"type":"tool_use","id":"call_1","name":"ls","input":{"path":"."}})"));
  // Arguments that cannot be parsed become an empty input, so the call is kept and the answer
  // stays readable.
  EXPECT_EQ(content[2],
            json::parse(R"({"type":"tool_use","id":"call_2","name":"bad","input":{}})"));
  // Arguments that already are an object are taken as they are.
  EXPECT_EQ(content[3].at("input"), json::parse(R"({"a":1})"));
  // A client needs an id to refer to the call in its tool result, so one is made up when the LLM
  // gives none. Its value is not fixed, only that it is not empty.
  EXPECT_FALSE(content[3].at("id").as_string().empty());
  // Missing usage is reported as zeros, not left out.
  EXPECT_EQ(out.at("usage"), json::parse(R"({"input_tokens":0,"output_tokens":0})"));
}

TEST(ChatAnswerMapping, StopReasons) {
  // The left side is raw JSON, quotes included, so that null can stand in the same table as the
  // strings.
  const std::pair<std::string, std::string> cases[] = {
      {R"("stop")", "end_turn"},
      {R"("length")", "max_tokens"},
      {R"("tool_calls")", "tool_use"},
      {R"("content_filter")", "refusal"},
      {"null", "end_turn"},
  };
  for (const auto& [finish, stop] : cases) {
    // These answers have no id, model or usage either, which shows that the mapping does without
    // them.
    const json::value out =
        answer(R"({"choices":[{"message":{"content":""},"finish_reason":)" + finish + "}]}");
    EXPECT_EQ(out.at("stop_reason").as_string(), stop) << finish;
    // Even an empty answer has its one text block.
    EXPECT_EQ(out.at("content"), json::parse(R"([{"type":"text","text":""}])")) << finish;
  }
}

// When the LLM's body cannot be used, the client still gets well-formed JSON, in the shape of a
// Messages error.
TEST(ChatAnswerMapping, UnreadableAnswersGiveErrorBodies) {
  // The second column is a fragment to look for, not the whole message. An error is understood
  // both as an object with a message and as a plain string, and its own words are passed on. An
  // answer without choices counts as an error too.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>502</html>", "not a JSON object"},
      {R"({"error":{"message":"model not loaded","type":"server_error"}})", "model not loaded"},
      {R"({"error":"busy"})", "busy"},
      {R"({"choices":[]})", "no message"},
  };
  for (const auto& [chat, words] : cases) {
    const json::value out = answer(chat);
    EXPECT_EQ(out.at("type"), "error") << chat;
    EXPECT_EQ(out.at("error").at("type"), "api_error") << chat;
    EXPECT_NE(std::string(out.at("error").at("message").as_string()).find(words), std::string::npos)
        << chat;
  }
}

// ---- event streams ----

struct Event {
  // Taken from the "event:" line. parse_events checks that it agrees with the type inside the
  // data.
  std::string name;
  json::value data;
};

// A deliberately strict reader: it accepts only events made of one "event: " line, one "data: "
// line and a blank line, so any deviation in the converter's output fails the test instead of
// being tolerated.
std::vector<Event> parse_events(std::string_view stream) {
  std::vector<Event> events;
  while (!stream.empty()) {
    const auto end = stream.find("\n\n");
    const auto lf = stream.find('\n');
    // The order of these checks matters: once a blank line has been found, a line feed exists as
    // well, so the later positions are valid. The last check requires the second line feed to be
    // the start of the blank line, which rules out a third line.
    if (end == std::string_view::npos || !stream.starts_with("event: ") ||
        stream.substr(lf + 1).substr(0, 6) != "data: " || stream.find('\n', lf + 1) != end) {
      // Reports the failure without leaving the function, which has to return a value. The break
      // is needed because nothing was removed from the stream and the loop would never end.
      ADD_FAILURE() << "malformed event: " << stream;
      break;
    }
    // The 7 is the length of "event: " in the first use, and the line feed plus "data: " in the
    // second. For "event: error", lf is 12, so the name is the 5 characters from 7 and the data
    // starts at 19.
    events.push_back(
        {std::string(stream.substr(7, lf - 7)), json::parse(stream.substr(lf + 7, end - lf - 7))});
    EXPECT_EQ(events.back().data.at("type").as_string(), events.back().name);
    stream.remove_prefix(end + 2);
  }
  return events;
}

// Reduces the events to their order, which is compared before any test looks inside them.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Feeds the pieces directly, so there is no inner stream and a null pointer takes its place. The
// 30 is the input token count announced at the start, before the LLM has reported its own.
std::string convert(const std::vector<std::string>& pieces) {
  ChatToMessagesEvents converter(nullptr, "claude-x", 30);
  std::string out;
  for (const auto& p : pieces) out += converter.feed(p);
  // finish() may still add output, for a last line without its line end and for the closing
  // events, so leaving it out would lose the tail.
  return out + converter.finish();
}

// The conversion must not depend on where the chat stream was cut.
std::string convert_at_every_split(const std::string& stream) {
  // The result of one single piece is the reference; whether it is right is for the caller to
  // check.
  const std::string whole = convert({stream});
  // The bound is inclusive, so both an empty first piece and an empty second piece are tried.
  // Every cut inside a line end, an escape or a keyword is covered as well.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(convert({stream.substr(0, i), stream.substr(i)}), whole) << "split at " << i;
  }
  // Two pieces leave at most one cut to survive; single bytes make the converter carry partial
  // lines over many calls.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(convert(bytes), whole) << "byte by byte";
  return whole;
}

// Mixes the variations a reader has to accept: CRLF line ends, a comment, "data:" without the
// space, a first chunk with empty content, and tool arguments that arrive in fragments. The id and
// name of a call come only with its first fragment; later ones are matched by index. The usage
// comes after the finish reason, in a chunk without choices.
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
    "\"completion_tokens\":22,\"total_tokens\":62}}\n\n"
    "data: [DONE]\n\n";

TEST(ChatToMessagesEvents, TextAndToolCallsAtEverySplit) {
  const std::string out = convert_at_every_split(chat_stream);
  const std::vector<Event> events = parse_events(out);
  // The empty content of the first chunk opens no block, and the empty arguments of call_a give no
  // delta. Text yields two deltas, call_a two and call_b one. A block is closed before the next
  // one opens, so blocks never overlap. Although the finish reason comes earlier, there is just
  // one message_delta, which also carries the usage that follows.
  ASSERT_EQ(names(events), (std::vector<std::string>{
                               "message_start", "content_block_start", "content_block_delta",
                               "content_block_delta", "content_block_stop", "content_block_start",
                               "content_block_delta", "content_block_delta", "content_block_stop",
                               "content_block_start", "content_block_delta", "content_block_stop",
                               "message_delta", "message_stop"}));

  const json::value& message = events[0].data.at("message");
  EXPECT_EQ(message.at("id"), "msg_chatcmpl-9");
  EXPECT_EQ(message.at("model"), "claude-x");
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_TRUE(message.at("content").as_array().empty());
  // At this point the LLM has not reported any usage, so the count passed to the converter is
  // given. The real figure of 40 follows in the message_delta.
  EXPECT_EQ(message.at("usage").at("input_tokens").as_int64(), 30);

  // Each block's deltas, put together, carry what the chat stream said.
  std::map<std::int64_t, std::string> text_of;
  // Both maps are keyed by the block index in the events, so a delta sent with the wrong index
  // would end up in the wrong block and fail the comparisons below.
  std::map<std::int64_t, json::value> start_of;
  for (const auto& e : events) {
    if (e.name == "content_block_start") {
      start_of[e.data.at("index").as_int64()] = e.data.at("content_block");
    } else if (e.name == "content_block_delta") {
      const json::value& delta = e.data.at("delta");
      // Text and tool input use different delta types and members. at() throws for a missing
      // member, so an unexpected type does not pass unnoticed.
      const bool text = delta.at("type") == "text_delta";
      text_of[e.data.at("index").as_int64()] +=
          std::string(delta.at(text ? "text" : "partial_json").as_string());
    }
  }
  ASSERT_EQ(start_of.size(), 3u);
  EXPECT_EQ(start_of[0], json::parse(R"({"type":"text","text":""})"));
  // The text from two chunks, with the quotes and the line feed unescaped again.
  EXPECT_EQ(text_of[0], "Let me \"look\".\n");
  // The input is empty at the start even though arguments follow; they come only through the
  // deltas.
  EXPECT_EQ(start_of[1],
            json::parse(R"({"type":"tool_use","id":"call_a","name":"ls","input":{}})"));
  // The fragments are not valid JSON by themselves. Put together, they must be, so they are parsed
  // only here.
  EXPECT_EQ(json::parse(text_of[1]), json::parse(R"({"path":"."})"));
  EXPECT_EQ(start_of[2].at("id"), "call_b");
  EXPECT_EQ(json::parse(text_of[2]), json::parse(R"({"file":"a.txt"})"));
  EXPECT_EQ(events[12].data.at("delta").at("stop_reason"), "tool_use");
  // The figures from the chat stream replace the 30 announced at the start.
  EXPECT_EQ(events[12].data.at("usage"), json::parse(R"({"input_tokens":40,"output_tokens":22})"));

  // A Messages client counts the chat stream's own figures.
  std::vector<MessagesUsage> usages;
  {
    // The tap has its own scope so that it is destroyed before usages is read. It then makes no
    // difference whether it reports while reading or when it ends.
    MessagesEventTap tap(nullptr, [&](const MessagesUsage& u) { usages.push_back(u); });
    tap.tap(out);
  }
  // One report only, with the final 40 and 22. The 30 from message_start must not be reported
  // separately or added to it.
  EXPECT_EQ(usages, (std::vector<MessagesUsage>{{40, 0, 0, 22}}));
}

TEST(ChatToMessagesEvents, EndingsAndErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
    // Left empty for the case that ends in an error, where no message_delta exists to compare it
    // with.
    std::string stop_reason;  // of the message_delta, when there is one
  };
  // Has no line end of its own, so each case decides how the line is terminated, or whether it is.
  const std::string text_chunk =
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}";
  // A stream that just stops is closed like a complete one, and its last line counts even without
  // a line end. Even an empty stream gives a full message, without blocks. After an error the open
  // block is not closed and no message_stop follows, so a client cannot take the answer for
  // complete; later chunks and [DONE] are ignored. Data that is not a JSON object is skipped, not
  // treated as an error.
  const Case cases[] = {
      {"cut without [DONE] or a last line end",
       text_chunk + "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}",
       {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
        "message_delta", "message_stop"},
       "max_tokens"},
      {"nothing at all", "", {"message_start", "message_delta", "message_stop"}, "end_turn"},
      {"only [DONE]; what follows it is ignored",
       "data: [DONE]\n\n" + text_chunk + "\n\n",
       {"message_start", "message_delta", "message_stop"},
       "end_turn"},
      {"an error ends the stream",
       text_chunk + "\n\ndata: {\"error\":{\"message\":\"out of memory\"}}\n\n" + text_chunk +
           "\n\ndata: [DONE]\n\n",
       {"message_start", "content_block_start", "content_block_delta", "error"},
       ""},
      {"lines that are not chunks are passed over",
       "event: ping\nid: 1\n: note\ndata: not json\ndata: [1]\n\n" + text_chunk + "\r\n",
       {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
        "message_delta", "message_stop"},
       "end_turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every ending also has to hold at every split. For the empty stream this comes down to two
    // empty pieces and no pieces at all.
    const std::vector<Event> events = parse_events(convert_at_every_split(c.stream));
    EXPECT_EQ(names(events), c.events);
    for (const auto& e : events) {
      if (e.name == "message_delta") {
        // This is also "end_turn" when the stream never gave a finish reason.
        EXPECT_EQ(e.data.at("delta").at("stop_reason").as_string(), c.stop_reason);
      }
      if (e.name == "content_block_delta") {
        EXPECT_EQ(e.data.at("delta").at("text"), "Hi");
      }
      if (e.name == "error") {
        EXPECT_EQ(e.data.at("error").at("type"), "api_error");
        EXPECT_EQ(e.data.at("error").at("message"), "out of memory");
      }
    }
  }
}

// An inner stream that hands out scripted chunk results, then the end.
class ScriptedStream final : public http::BodyStream {
 public:
  // Takes the script by value and moves it in, because the tests build it on the spot and hand it
  // over.
  explicit ScriptedStream(std::deque<http::ChunkResult> items) : items_(std::move(items)) {}
  boost::asio::awaitable<http::ChunkResult> next() override {
    // Success with an empty optional means the end of the stream, as opposed to a failed result.
    // It is repeated on every further call.
    if (items_.empty()) co_return std::optional<std::string>();
    // Moved out before pop_front() destroys the element.
    http::ChunkResult item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  // Nothing is ever pending here, as next() never waits.
  void cancel() override {}

 private:
  std::deque<http::ChunkResult> items_;
};

// Fetches one item and blocks until it is there, which makes each step of the stream visible to
// the test.
http::ChunkResult pull(http::BodyStream& stream) { return test::run_awaitable(stream.next()); }

// The same conversion, but pulled from an inner stream, which adds three things to check: no empty
// chunks, the proper end, and errors from below.
TEST(ChatToMessagesEvents, AsABodyStream) {
  std::deque<http::ChunkResult> items;
  // A piece without a line end and a keep-alive comment give no events; they are not handed
  // out as empty chunks.
  const std::size_t first_event_end = chat_stream.find("\n\n") + 2;
  // Character 100 lies inside the first data line, so this piece cannot give an event until the
  // next one completes the line.
  items.emplace_back(std::optional<std::string>(chat_stream.substr(0, 100)));
  items.emplace_back(std::optional<std::string>(chat_stream.substr(100, first_event_end - 100)));
  items.emplace_back(std::optional<std::string>(": keep-alive\n\n"));
  items.emplace_back(std::optional<std::string>(chat_stream.substr(first_event_end)));
  // The converter owns the inner stream from here on, and the script has been moved into it.
  ChatToMessagesEvents converter(std::make_unique<ScriptedStream>(std::move(items)), "claude-x",
                                 30);
  std::string out;
  for (;;) {
    http::ChunkResult item = pull(converter);
    ASSERT_TRUE(item);
    // The end of the stream. An error would already have stopped the test in the line above, so
    // the two are not confused.
    if (!item->has_value()) break;
    EXPECT_FALSE((*item)->empty());
    out += **item;
  }
  // Pulling has to give exactly what feed() and finish() give, including the closing events at the
  // end of the inner stream.
  EXPECT_EQ(out, convert({chat_stream}));

  std::deque<http::ChunkResult> failing;
  // The first 300 characters hold two complete data lines and the keep-alive comment, and break
  // off inside the next data line. The first pull therefore has output to return before the
  // failure is reached.
  failing.emplace_back(std::optional<std::string>(chat_stream.substr(0, 300)));
  failing.emplace_back(fail(Error::llm("connection reset")));
  ChatToMessagesEvents cut(std::make_unique<ScriptedStream>(std::move(failing)), "claude-x");
  ASSERT_TRUE(pull(cut));
  http::ChunkResult failed = pull(cut);
  // A failure of the inner stream is passed on as a failure. It is not turned into closing events,
  // which would make a broken answer look like a finished one.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "connection reset");
}

}  // namespace
}  // namespace quillfen::messages
