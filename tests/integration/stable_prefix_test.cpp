// Agents resend the whole conversation every turn, and the upstreams bill a prompt prefix they
// have seen before at a fraction of the price. Whatever Quillfen rewrites (compression,
// redaction with numbered placeholders) must therefore depend on the message alone: the body
// forwarded for turn N+1 begins with the bytes forwarded for turn N, up to the end of turn N's
// last message. Checked over a ten-turn conversation per protocol whose early turns hold
// secrets, a long listing and a pasted file, with every rewriting step on.
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/chat_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

namespace json = boost::json;

constexpr int turns = 10;

std::string listing(int rows) {
  std::string out = "$ ls -l src\ntotal 480\n";
  for (int i = 0; i < rows; ++i) {
    out += "-rw-r--r-- 1 dev dev " + std::to_string(1000 + i * 37) + " Jan  3 14:0" +
           std::to_string(i % 10) + " module_" + std::to_string(i) + ".cpp\n";
  }
  return out;
}

std::string pasted_file(int lines) {
  std::string out = "```python:src/app.py\n";
  for (int i = 0; i < lines; ++i) {
    out += "def handler_" + std::to_string(i) + "(request):\n    return respond(request, " +
           std::to_string(i) + ")\n";
  }
  return out + "```\n";
}

// The user text of each turn; every one ends with a marker that finds its end in a body.
std::vector<std::string> user_texts() {
  SecretMaker make(2024);
  const std::string key = make.aws_access_key_id();
  const std::string token = make.github_classic();
  std::vector<std::string> texts;
  for (int t = 0; t < turns; ++t) {
    std::string text;
    switch (t) {
      case 0:
        text = "My config has aws_access_key_id = " + key + " and GH token " + token + ".\n" +
               listing(80);
        break;
      case 1:
        text = "Here is the file:\n" + pasted_file(150) + "Why does handler_3 fail? " + key;
        break;
      case 2:
        text = "Same token again: " + token + "\n" + listing(40);
        break;
      default:
        text = "Follow-up question number " + std::to_string(t) + ".";
    }
    texts.push_back(text + " [end of turn " + std::to_string(t) + "]");
  }
  return texts;
}

std::string end_marker(int turn) { return "[end of turn " + std::to_string(turn) + "]"; }

// The messages of a conversation at turn n (0-based): user and assistant alternating, the
// user's message of turn n last.
json::array conversation(int n) {
  const auto texts = user_texts();
  json::array messages;
  for (int t = 0; t <= n; ++t) {
    messages.push_back(json::object{{"role", "user"}, {"content", texts[t]}});
    if (t < n) {
      messages.push_back(
          json::object{{"role", "assistant"}, {"content", "Answer " + std::to_string(t)}});
    }
  }
  return messages;
}

struct Protocol {
  std::string name;
  std::string path;
  std::function<std::string(int)> body;
};

const Protocol protocols[] = {
    {"chat", "/v1/chat/completions",
     [](int n) {
       json::array messages = conversation(n);
       messages.insert(messages.begin(),
                       json::object{{"role", "system"}, {"content", "You are a coding agent."}});
       return json::serialize(
           json::object{{"model", "gpt-x"}, {"messages", messages}, {"stream", true}});
     }},
    {"messages", "/v1/messages",
     [](int n) {
       return json::serialize(json::object{{"model", "claude-x"},
                                           {"max_tokens", 1024},
                                           {"system", "You are a coding agent."},
                                           {"messages", conversation(n)},
                                           {"stream", true}});
     }},
    {"responses", "/v1/responses",
     [](int n) {
       return json::serialize(json::object{{"model", "gpt-x"},
                                           {"instructions", "You are a coding agent."},
                                           {"input", conversation(n)},
                                           {"stream", true}});
     }},
};

// Where turn n's last message ends in a forwarded body: the brace that closes the message
// object holding its marker (the content is the message's last member in every body here).
std::size_t end_of_turn(const std::string& body, int n) {
  const std::size_t marker = body.find(end_marker(n));
  if (marker == std::string::npos) return std::string::npos;
  return body.find('}', marker) + 1;
}

std::size_t common_prefix(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST(StablePrefix, EachTurnsForwardedBodyExtendsThePreviousOne) {
  FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenConfig config = config_for(upstream, &llm);
  config.server_yaml = "  anthropic-upstream-url: \"" + upstream.base_url() + "/v1\"\n";
  // Every turn goes upstream, streamed and processed like a plain request.
  config.extra_yaml =
      "routing:\n  local-only-intents: []\n"
      "  remote-only-intents: [SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW,"
      " META, VISION, UNKNOWN]\n  process-streams: true\n"
      "redaction:\n  restore: true\n"
      "text-compression:\n  enabled: true\n  max-files-in-listing: 20\n  max-lines-per-file: 30\n";
  QuillfenServer server(config);

  for (const Protocol& protocol : protocols) {
    SCOPED_TRACE(protocol.name);
    const std::size_t before = upstream.requests().size();
    for (int n = 0; n < turns; ++n) {
      RequestOptions options;
      options.method = "POST";
      options.headers = {"Content-Type: application/json", "Authorization: Bearer sk-test",
                         "x-api-key: sk-ant-test", "anthropic-version: 2023-06-01"};
      options.body = protocol.body(n);
      const auto r = http_request(server.url(protocol.path), options);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), before + turns);
    // Every rewriting step did something: the secrets and the listing never left as sent.
    const std::string& first = requests[before].body;
    EXPECT_EQ(first.find("AKIA"), std::string::npos) << first.substr(0, 300);
    EXPECT_NE(first.find("[REDACTED:"), std::string::npos);
    EXPECT_NE(first.find("[Output truncated:"), std::string::npos) << first.substr(0, 700);
    for (int n = 0; n + 1 < turns; ++n) {
      const std::string& this_turn = requests[before + n].body;
      const std::string& next_turn = requests[before + n + 1].body;
      const std::size_t end = end_of_turn(this_turn, n);
      ASSERT_NE(end, std::string::npos) << "turn " << n;
      EXPECT_GE(common_prefix(this_turn, next_turn), end)
          << "turn " << n + 1 << " departs from turn " << n << " at byte "
          << common_prefix(this_turn, next_turn) << " of " << end << ": ..."
          << this_turn.substr(common_prefix(this_turn, next_turn), 80);
    }
  }
}

}  // namespace
}  // namespace quillfen::test
