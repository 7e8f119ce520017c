// The answers written on the Responses path: error bodies and responses, and the fixed local
// answer whole and as events, checked by parsing what was written.
#include "responses/responses_answers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "responses/responses_event_tap.hpp"

namespace quillfen::responses {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so this has to stay above the one below. A mismatch then prints as {42,0,8} and not
// as raw bytes.
inline void PrintTo(const ResponsesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cached_input << "," << u.output << "}";
}

namespace {

namespace json = boost::json;

// Quotes, backslashes, line ends that would end an event, control bytes, non-ASCII text and a
// line that reads like an event of its own.
const std::string hostile_text =
    "say \"hi\" \\ back\n\nevent: error\ndata: {\"type\":\"error\"}\n\n\r\t\x01\x1f caf\xc3\xa9 "
    "</s>";

std::string content_type(const http::Response& response) {
  // A missing header gives an empty string, so the comparison fails with a readable message.
  return std::string(http::find_header(response.headers, "content-type").value_or(""));
}

TEST(ResponsesErrors, BodyIsCompactAndEscaped) {
  // Comparing the text, not the parsed value, also pins the order of the members and that param
  // and code are written as null.
  EXPECT_EQ(error_body("server_error", "boom"),
            R"({"error":{"message":"boom","type":"server_error","param":null,"code":null}})");

  const json::value parsed = json::parse(error_body("invalid_request_error", hostile_text));
  EXPECT_EQ(parsed.at("error").at("type"), "invalid_request_error");
  EXPECT_EQ(parsed.at("error").at("message").as_string(), hostile_text);
  // Line feeds in the message must come out as the two characters \n; a raw one would break the
  // body over several lines.
  EXPECT_EQ(error_body("x", hostile_text).find('\n'), std::string::npos);
}

TEST(ResponsesErrors, ResponseFromError) {
  struct Case {
    Error error;
    unsigned status;
    std::string_view type;
  };
  // Errors that blame the request (400 and 422) carry invalid_request_error, the 5xx ones
  // server_error. Invalid input and bad JSON share 400, while an unusable image has a status of
  // its own.
  const Case cases[] = {
      {Error::invalid_request("input: field required"), 400, "invalid_request_error"},
      {Error::json("expected value at line 1 column 1"), 400, "invalid_request_error"},
      {Error::image("bad base64"), 422, "invalid_request_error"},
      {Error::upstream("connection refused"), 502, "server_error"},
      {Error::llm("no answer"), 502, "server_error"},
      {Error::timeout("upstream took too long"), 504, "server_error"},
      {Error::routing("no route"), 500, "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const http::Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(content_type(response), "application/json");
    // Has to stop the test here: std::get below throws if the body holds a stream and not a
    // string.
    ASSERT_FALSE(response.is_streamed());
    const json::value body = json::parse(std::get<std::string>(response.body));
    EXPECT_EQ(body.at("error").at("type").as_string(), c.type);
    // The message is what display() gives, which need not be the bare text handed to the factory.
    EXPECT_EQ(body.at("error").at("message").as_string(), c.error.display());
    EXPECT_TRUE(body.at("error").at("param").is_null());
    EXPECT_TRUE(body.at("error").at("code").is_null());
  }
  // Client statuses that no error in the table produces still fall under the same type.
  for (const unsigned status : {401u, 404u, 413u, 429u}) {
    EXPECT_EQ(error_type_for_status(status), "invalid_request_error") << status;
  }
  const http::Response direct = error_response(429, "rate_limit_exceeded", "Slow down");
  EXPECT_EQ(direct.status, 429u);
  EXPECT_EQ(content_type(direct), "application/json");
  // A type named by the caller is used as given: 429 alone would mean invalid_request_error, but
  // the body says rate_limit_exceeded.
  EXPECT_EQ(std::get<std::string>(direct.body), error_body("rate_limit_exceeded", "Slow down"));
}

// The whole local answer, created_at aside (checked on its own).
const char* const local_response_json = R"({
  "id": "resp_quillfen_local", "object": "response", "created_at": 0, "status": "completed",
  "error": null, "incomplete_details": null, "model": "local-model",
  "output": [{"id": "msg_quillfen_local", "type": "message", "status": "completed",
              "role": "assistant",
              "content": [{"type": "output_text", "text": "Done.", "annotations": []}]}],
  "parallel_tool_calls": true, "tool_choice": "auto", "tools": [],
  "usage": {"input_tokens": 42, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": 8, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 50}})";

// Takes created_at out of a response, checking that it is the time it was written.
void expect_created_now(json::object& response, std::int64_t before, std::int64_t after) {
  const std::int64_t created_at = response.at("created_at").as_int64();
  // Both bounds are inclusive because the two clock readings and the written time are often the
  // same value.
  EXPECT_LE(before, created_at);
  EXPECT_LE(created_at, after);
  // Zero is what the expected JSON holds, so the rest of the response can be compared whole.
  response["created_at"] = 0;
}

TEST(ResponsesLocalAnswer, WholeBody) {
  const std::int64_t before = unix_time_now();
  json::value body = json::parse(local_response_body("local-model", 42, "Done."));
  // Must run before the comparison, as it is what sets created_at to 0 in the body.
  expect_created_now(body.as_object(), before, unix_time_now());
  // Boost.JSON compares objects without regard to member order, so this says nothing about order;
  // the prefix check below does.
  EXPECT_EQ(body, json::parse(local_response_json));
  // The keys in the order clients print them.
  EXPECT_TRUE(local_response_body("m", 1, "x")
                  .starts_with(R"({"id":"resp_quillfen_local","object":"response","created_at":)"));

  // The model name is escaped too, not just the text.
  const json::value hostile = json::parse(local_response_body("m\"odel", 0, hostile_text));
  EXPECT_EQ(hostile.at("model"), "m\"odel");
  EXPECT_EQ(hostile.at("output").at(0).at("content").at(0).at("text").as_string(), hostile_text);
  // The usage reader must understand the local answer: 7 tokens in, none cached, 8 out. The 8 is
  // the same for "x" here as for "Done." above, so it does not follow the text.
  EXPECT_EQ(read_answer_usage(local_response_body("m", 7, "x")), (ResponsesUsage{7, 0, 8}));
}

struct Event {
  std::string name;
  json::value data;
};

// Splits an event stream into its events, failing the test on anything but
// "event: <name>\ndata: <json>\n\n" blocks.
std::vector<Event> parse_events(std::string_view stream) {
  std::vector<Event> events;
  while (!stream.empty()) {
    // A blank line ends an event wherever it stands. If the writer let one through from the text
    // unescaped, the block would be cut there and fail the checks below.
    const auto end = stream.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated event: " << stream;
      break;
    }
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    const auto lf = block.find('\n');
    // The last condition allows one data line per event; a second line feed inside the block means
    // an extra line.
    if (lf == std::string_view::npos || !block.starts_with("event: ") ||
        !block.substr(lf + 1).starts_with("data: ") ||
        block.find('\n', lf + 1) != std::string_view::npos) {
      ADD_FAILURE() << "malformed event: " << block;
      break;
    }
    boost::system::error_code ec;
    // The error code keeps a bad payload from throwing here, so the failure can show the block;
    // the value is then null.
    json::value data = json::parse(block.substr(lf + 1 + 6), ec);
    EXPECT_FALSE(ec) << block;
    // The name starts after the 7 bytes of "event: " and the data after the 6 of "data: ". In
    // "event: error\ndata: {}" the line feed is at 12, so the name is 5 bytes from 7 and the data
    // starts at 19.
    events.push_back({std::string(block.substr(7, lf - 7)), std::move(data)});
  }
  return events;
}

TEST(ResponsesLocalAnswer, EventsFormACompleteStream) {
  const std::int64_t before = unix_time_now();
  const std::string stream = local_response_events("local-model", 42, "Done.");
  const std::int64_t after = unix_time_now();
  std::vector<Event> events = parse_events(stream);
  const std::vector<std::string> expected_names{
      "response.created",           "response.in_progress",
      "response.output_item.added", "response.content_part.added",
      "response.output_text.delta", "response.output_text.done",
      "response.content_part.done", "response.output_item.done",
      "response.completed"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < events.size(); ++i) {
    names.push_back(events[i].name);
    EXPECT_EQ(events[i].data.at("type").as_string(), events[i].name);
    // Numbers run from 0 without gaps, so a dropped or repeated event shows up here as well as in
    // the names.
    EXPECT_EQ(events[i].data.at("sequence_number").as_int64(), static_cast<std::int64_t>(i));
  }
  // Has to be an assertion: everything below picks events by fixed positions 0 to 8.
  ASSERT_EQ(names, expected_names);

  // The lifecycle events carry the response: in progress and empty, then whole.
  for (std::size_t i : {0u, 1u}) {
    json::object& response = events[i].data.at("response").as_object();
    expect_created_now(response, before, after);
    EXPECT_EQ(response.at("id"), "resp_quillfen_local");
    EXPECT_EQ(response.at("status"), "in_progress");
    EXPECT_TRUE(response.at("output").as_array().empty());
    EXPECT_TRUE(response.at("usage").is_null());
  }
  // A reference into events, so setting created_at to 0 also changes the stored event; the item
  // checks further down read from it again.
  json::object& completed = events[8].data.at("response").as_object();
  expect_created_now(completed, before, after);
  // The stream must end with the same response that the whole body gives.
  EXPECT_EQ(completed, json::parse(local_response_json));

  // The item's events name it and its place; the added item has no content yet.
  const json::value added_item = json::parse(
      R"({"id":"msg_quillfen_local","type":"message","status":"in_progress","role":"assistant",)"
      R"("content":[]})");
  EXPECT_EQ(events[2].data.at("item"), added_item);
  EXPECT_EQ(events[7].data.at("item"), completed.at("output").at(0));
  for (std::size_t i = 2; i <= 7; ++i) {
    EXPECT_EQ(events[i].data.at("output_index").as_int64(), 0) << i;
    // Events 2 and 7 add and finish the item and carry it whole, so its id is inside the item and
    // not in an item_id beside it.
    if (i != 2 && i != 7) {
      EXPECT_EQ(events[i].data.at("item_id"), "msg_quillfen_local") << i;
      EXPECT_EQ(events[i].data.at("content_index").as_int64(), 0) << i;
    }
  }
  EXPECT_EQ(events[3].data.at("part"),
            json::parse(R"({"type":"output_text","text":"","annotations":[]})"));
  EXPECT_EQ(events[4].data.at("delta"), "Done.");
  EXPECT_EQ(events[5].data.at("text"), "Done.");
  EXPECT_EQ(events[6].data.at("part"), completed.at("output").at(0).at("content").at(0));

  // What a client would count from it, and no error event although the text quotes one.
  const std::string hostile_stream = local_response_events("local-model", 42, hostile_text);
  // Still nine events: the quoted event in the text stays inside the JSON string and does not
  // count as one.
  ASSERT_EQ(parse_events(hostile_stream).size(), 9u);
  EXPECT_EQ(parse_events(hostile_stream)[4].data.at("delta").as_string(), hostile_text);
  std::vector<ResponsesUsage> usages;
  int errors = 0;
  {
    // The inner block destroys the tap before the results are read, so a report made at that point
    // would count too. Both callbacks write to locals declared before the block, which therefore
    // outlive it.
    ResponsesEventTap tap(
        nullptr, [&](const ResponsesUsage& u) { usages.push_back(u); }, [&] { ++errors; });
    tap.tap(hostile_stream);
  }
  // One report, although three events carry a response: the first two have a null usage.
  EXPECT_EQ(usages, (std::vector<ResponsesUsage>{{42, 0, 8}}));
  EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace quillfen::responses
