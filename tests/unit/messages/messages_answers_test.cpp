// The answers written on the Messages path: error bodies and responses, and the fixed local
// answer whole and as events, checked by parsing what was written.
#include "messages/messages_answers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "messages/messages_event_tap.hpp"

namespace quillfen::messages {
namespace {

namespace json = boost::json;

// Quotes, backslashes, line ends that would end an event, control bytes, non-ASCII text and a
// line that reads like an event of its own.
const std::string hostile_text =
    "say \"hi\" \\ back\n\nevent: error\ndata: {\"type\":\"error\"}\n\n\r\t\x01\x1f caf\xc3\xa9 "
    "</s>";

// A missing header becomes an empty string, so the comparison in the test fails instead of an
// empty optional being read. The copy keeps the result independent of the response it came from.
std::string content_type(const http::Response& response) {
  return std::string(http::find_header(response.headers, "content-type").value_or(""));
}

TEST(MessagesErrors, BodyIsCompactAndEscaped) {
  // The comparison is on exact text because parsing would hide both added whitespace and a changed
  // key order.
  EXPECT_EQ(error_body("api_error", "boom"),
            R"({"type":"error","error":{"type":"api_error","message":"boom"}})");

  const json::value parsed = json::parse(error_body("invalid_request_error", hostile_text));
  EXPECT_EQ(parsed.at("type"), "error");
  EXPECT_EQ(parsed.at("error").at("type"), "invalid_request_error");
  EXPECT_EQ(parsed.at("error").at("message").as_string(), hostile_text);
  // A raw line feed would break the body in two if it were sent as the data line of an event. The
  // text holds several, so each must come out as an escape.
  EXPECT_EQ(error_body("x", hostile_text).find('\n'), std::string::npos);
}

TEST(MessagesErrors, TypeFollowsStatus) {
  // Statuses without a type of their own share one: 405, 415 and 422 fall in with 400, and 500 to
  // 504 are all api_error. 529 is also a 5xx status but must not be caught by that group.
  const std::pair<unsigned, std::string_view> cases[] = {
      {400, "invalid_request_error"},
      {401, "authentication_error"},
      {403, "permission_error"},
      {404, "not_found_error"},
      {405, "invalid_request_error"},
      {413, "request_too_large"},
      {415, "invalid_request_error"},
      {422, "invalid_request_error"},
      {429, "rate_limit_error"},
      {500, "api_error"},
      {502, "api_error"},
      {503, "api_error"},
      {504, "api_error"},
      {529, "overloaded_error"},
  };
  for (const auto& [status, type] : cases) {
    EXPECT_EQ(error_type_for_status(status), type) << status;
  }
}

TEST(MessagesErrors, ResponseFromError) {
  struct Case {
    Error error;
    unsigned status;
    std::string_view type;
  };
  // Each row ties a kind of error to its status, and the type is the one the status table above
  // gives for that status. A bad image, for instance, becomes 422 and so invalid_request_error.
  const Case cases[] = {
      {Error::invalid_request("messages: field required"), 400, "invalid_request_error"},
      {Error::json("expected value at line 1 column 1"), 400, "invalid_request_error"},
      {Error::image("bad base64"), 422, "invalid_request_error"},
      {Error::upstream("connection refused"), 502, "api_error"},
      {Error::llm("no answer"), 502, "api_error"},
      {Error::timeout("upstream took too long"), 504, "api_error"},
      {Error::routing("no route"), 500, "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const http::Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(content_type(response), "application/json");
    // This has to stop the test, since std::get below throws if the body holds a stream instead of
    // a string.
    ASSERT_FALSE(response.is_streamed());
    const json::value body = json::parse(std::get<std::string>(response.body));
    EXPECT_EQ(body.at("type"), "error");
    EXPECT_EQ(body.at("error").at("type").as_string(), c.type);
    // The client gets the display text, not the string handed to the factory or the debug form
    // used for the trace.
    EXPECT_EQ(body.at("error").at("message").as_string(), c.error.display());
  }

  // The overload with an explicit status and type covers answers that none of the error kinds
  // above lead to, such as 529.
  const http::Response direct = error_response(529, "overloaded_error", "Overloaded");
  EXPECT_EQ(direct.status, 529u);
  EXPECT_EQ(content_type(direct), "application/json");
  EXPECT_EQ(std::get<std::string>(direct.body), error_body("overloaded_error", "Overloaded"));
}

TEST(MessagesLocalAnswer, WholeBody) {
  EXPECT_EQ(local_message_body("local-model", 42, "Done."),
            R"({"id":"msg_quillfen_local","type":"message","role":"assistant",)"
            R"("model":"local-model","content":[{"type":"text","text":"Done."}],)"
            R"("stop_reason":"end_turn","stop_sequence":null,)"
            R"("usage":{"input_tokens":42,"output_tokens":8}})");

  // The model name is escaped like the text, or its quote would end the JSON string early. An
  // input count of zero is accepted too.
  const json::value parsed = json::parse(local_message_body("m\"odel", 0, hostile_text));
  EXPECT_EQ(parsed.at("model"), "m\"odel");
  EXPECT_EQ(parsed.at("content").at(0).at("text").as_string(), hostile_text);
}

// Name and data are owned, so an event does not point into the stream it was cut from.
struct Event {
  std::string name;
  json::value data;
};

// Splits an event stream into its events, failing the test on anything but
// "event: <name>\ndata: <json>\n\n" blocks.
std::vector<Event> parse_events(std::string_view stream) {
  std::vector<Event> events;
  while (!stream.empty()) {
    // A blank line ends an event, so text written with a raw "\n\n" would be cut here and show up
    // as a malformed block or an extra event.
    const auto end = stream.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated event: " << stream;
      break;
    }
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    const auto lf = block.find('\n');
    // A block must have exactly one line feed, between its two lines. In "event: ping\ndata: {}"
    // the line feed is at 11, so the name is the 4 characters from 7 and the JSON starts at 11 + 1
    // + 6 = 18.
    if (lf == std::string_view::npos || !block.starts_with("event: ") ||
        !block.substr(lf + 1).starts_with("data: ") ||
        block.find('\n', lf + 1) != std::string_view::npos) {
      ADD_FAILURE() << "malformed event: " << block;
      break;
    }
    boost::system::error_code ec;
    // With the error_code overload, bad JSON is recorded as a failure that shows the block, and
    // parse throws no exception for it.
    json::value data = json::parse(block.substr(lf + 1 + 6), ec);
    EXPECT_FALSE(ec) << block;
    events.push_back({std::string(block.substr(7, lf - 7)), std::move(data)});
  }
  return events;
}

TEST(MessagesLocalAnswer, EventsFormACompleteStream) {
  const std::string stream = local_message_events("local-model", 42, hostile_text);
  const std::vector<Event> events = parse_events(stream);
  const std::vector<std::string> expected_names{"message_start",       "content_block_start",
                                                "content_block_delta", "content_block_stop",
                                                "message_delta",       "message_stop"};
  std::vector<std::string> names;
  for (const auto& e : events) {
    names.push_back(e.name);
    EXPECT_EQ(e.data.at("type").as_string(), e.name);
  }
  // The checks below index events 0 to 4 directly, so a wrong number of events has to stop the
  // test here.
  ASSERT_EQ(names, expected_names);

  const json::value& message = events[0].data.at("message");
  EXPECT_EQ(message.at("id"), "msg_quillfen_local");
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("model"), "local-model");
  EXPECT_TRUE(message.at("content").as_array().empty());
  EXPECT_TRUE(message.at("stop_reason").is_null());
  EXPECT_EQ(message.at("usage").at("input_tokens").as_int64(), 42);
  // The opening event carries a provisional output count of 1; message_delta replaces it with the
  // final 8.
  EXPECT_EQ(message.at("usage").at("output_tokens").as_int64(), 1);

  // Events 1 to 3 start, fill and stop the same content block, so they must agree on index 0.
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(events[i].data.at("index").as_int64(), 0) << i;
  EXPECT_EQ(events[1].data.at("content_block").at("type"), "text");
  EXPECT_EQ(events[1].data.at("content_block").at("text"), "");
  EXPECT_EQ(events[2].data.at("delta").at("type"), "text_delta");
  EXPECT_EQ(events[2].data.at("delta").at("text").as_string(), hostile_text);
  EXPECT_EQ(events[4].data.at("delta").at("stop_reason"), "end_turn");
  EXPECT_TRUE(events[4].data.at("delta").at("stop_sequence").is_null());
  EXPECT_EQ(events[4].data.at("usage").at("output_tokens").as_int64(), 8);

  // What a client would count from it, and no error event although the text quotes one.
  std::vector<MessagesUsage> usages;
  int errors = 0;
  {
    // Nothing tells this tap that the stream has ended, so it reports when destroyed. The inner
    // block forces that before the checks, while the captured variables are still alive.
    MessagesEventTap tap(
        nullptr, [&](const MessagesUsage& u) { usages.push_back(u); }, [&] { ++errors; });
    tap.tap(stream);
  }
  ASSERT_EQ(usages.size(), 1u);
  // 42 comes from message_start and 8 from message_delta, which replaces the earlier 1 and is not
  // added to it.
  EXPECT_EQ(usages[0], (MessagesUsage{42, 0, 0, 8}));
  EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace quillfen::messages
