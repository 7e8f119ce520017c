// Bodies a fake local LLM answers with: a complete chat completion whose first choice
// carries a given content.
#pragma once

#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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

}  // namespace quillfen::test
