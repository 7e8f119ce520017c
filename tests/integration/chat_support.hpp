// Shared pieces of the chat integration tests: a fake local LLM that answers with a chosen
// classification, a scripted fake upstream, and /stats reading.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"

namespace quillfen::test {

// A fake local LLM that classifies every request as `intent` with `confidence`.
inline FakeHandler classifying_llm(const std::string& intent, double confidence) {
  const std::string content = "{\"intent\":\"" + intent + "\",\"confidence\":" +
                              std::to_string(confidence) + ",\"reasoning\":\"test\"}";
  return [content](const RecordedRequest&, FakeConnection& c) {
    c.write(http_response(200, "application/json", completion_saying(content)));
  };
}

inline FakeHandler answering(int status, std::string content_type, std::string body,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
  return [=](const RecordedRequest&, FakeConnection& c) {
    c.write(http_response(status, content_type, body, extra));
  };
}

inline boost::json::value get_stats(const QuillfenServer& server) {
  return boost::json::parse(http_request(server.url("/stats")).body);
}

inline std::uint64_t stat(const boost::json::value& stats, std::initializer_list<const char*> path) {
  const boost::json::value* v = &stats;
  for (const char* key : path) {
    if (!v->is_object() || !v->as_object().contains(key)) return 0;
    v = &v->as_object().at(key);
  }
  return v->to_number<std::uint64_t>();
}

inline QuillfenConfig config_for(const FakeHttpServer& upstream, const FakeHttpServer* llm) {
  QuillfenConfig config;
  config.upstream_url = upstream.base_url() + "/v1";
  if (llm) config.llm_endpoint = llm->base_url() + "/v1/chat/completions";
  return config;
}

}  // namespace quillfen::test
