// A fake local LLM: the bodies it answers with (a complete chat completion whose first choice
// carries a given content, or the server-sent events of a streamed one) and a handler that
// tells the intent classifier's requests from the client requests relayed for a local answer.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/fake_http_server.hpp"

namespace quillfen::test {

// `content_json` is the JSON of the message content: a string literal, or null.
inline std::string completion_with(const std::string& content_json) {
  return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[)"
         R"({"index":0,"message":{"role":"assistant","content":)" +
         content_json +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
         R"("total_tokens":2}})";
}

// A completion whose first choice says `text`.
inline std::string completion_saying(const std::string& text) {
  return completion_with(boost::json::serialize(boost::json::value(text)));
}

// The events of a streamed completion that says `pieces` in turn, then a usage event and
// [DONE], each event a separate string.
inline std::vector<std::string> completion_events(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  for (const auto& piece : pieces) {
    events.push_back(
        R"(data: {"id":"l","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
        R"({"index":0,"delta":{"content":)" +
        boost::json::serialize(boost::json::value(piece)) + R"(},"finish_reason":null}]})"
        "\n\n");
  }
  events.push_back(
      R"(data: {"id":"l","object":"chat.completion.chunk","created":1,"model":"m","choices":[],)"
      R"("usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"
      "\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

// The classifier's requests carry its system prompt; a client request relayed to the local
// LLM for an answer does not.
inline bool is_classification_request(const RecordedRequest& request) {
  return request.body.find("You are a JSON-only response bot") != std::string::npos;
}

inline bool asks_for_stream(const RecordedRequest& request) {
  return request.body.find("\"stream\":true") != std::string::npos;
}

// A local LLM that answers chat completions: the classifier's requests with the
// classification `classify` returns for them (JSON text such as {"intent":"SHELL",...}),
// every other request by `answer`.
inline FakeHandler local_llm(std::function<std::string(const RecordedRequest&)> classify,
                             FakeHandler answer) {
  return [classify = std::move(classify), answer = std::move(answer)](const RecordedRequest& r,
                                                                      FakeConnection& c) {
    if (is_classification_request(r)) {
      c.write(http_response(200, "application/json", completion_saying(classify(r))));
    } else {
      answer(r, c);
    }
  };
}

// Answers a chat completion saying `pieces` joined: as one JSON body, or as server-sent
// events sent chunk by chunk when the request asks for a stream.
inline FakeHandler completion_answer(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces)](const RecordedRequest& r, FakeConnection& c) {
    if (!asks_for_stream(r)) {
      std::string text;
      for (const auto& p : pieces) text += p;
      c.write(http_response(200, "application/json", completion_saying(text)));
      return;
    }
    c.write(chunked_head(200, "text/event-stream"));
    for (const auto& event : completion_events(pieces)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!c.write(chunk(event))) return;
    }
    c.write(last_chunk());
  };
}

}  // namespace quillfen::test
