// Timeouts far beyond any real wait mean "no practical limit": the server starts, the local
// LLM and the upstream are called and answer normally. These values once overflowed (start-up
// multiplied in signed 64-bit; 2^64-1 became -1 and every upstream call failed at once with
// "request timed out after -1s"; llm.timeout-secs overflowed on the first classification).
#include <gtest/gtest.h>

#include <limits>

#include "chat_support.hpp"

namespace quillfen::test {
namespace {

TEST(HugeTimeouts, MeanNoPracticalLimit) {
  const std::uint64_t values[] = {9'223'372'036'855, 10'000'000'000'000'000,
                                  std::numeric_limits<std::uint64_t>::max()};
  const std::string request = R"({"model":"m","messages":[{"role":"user","content":"why?"}]})";
  for (std::uint64_t secs : values) {
    SCOPED_TRACE(secs);
    FakeHttpServer llm(classifying_llm("DEBUG", 0.95));
    FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
    QuillfenConfig config = config_for(upstream, &llm);
    config.upstream_timeout_secs = secs;
    config.llm_timeout_secs = secs;
    QuillfenServer server(config);

    auto classified = post_json(server.url("/v1/chat/completions"), request);
    EXPECT_EQ(classified.status, 200) << classified.body;
    EXPECT_EQ(classified.body, R"({"ok":true})");
    EXPECT_EQ(llm.requests().size(), 1u);

    auto bypassed = post_json(server.url("/v1/chat/completions"), request,
                              {"x-quillfen-bypass: true"});
    EXPECT_EQ(bypassed.status, 200) << bypassed.body;
    EXPECT_EQ(server.process().stdout_text().find("timed out"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillfen::test
