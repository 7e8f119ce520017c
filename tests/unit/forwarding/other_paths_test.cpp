#include "forwarding/other_paths.hpp"

#include <gtest/gtest.h>

namespace quillfen::forwarding {
namespace {

TEST(OtherPathUrl, MapsV1OntoTheUpstreamAndRefusesTheRest) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> url;
  };
  const std::string up = "https://api.example/v1";
  const Case cases[] = {
      {"POST", "/v1/embeddings", up + "/embeddings"},
      {"GET", "/v1/files/f-1/content?limit=2&after=x", up + "/files/f-1/content?limit=2&after=x"},
      {"DELETE", "/v1/files/f-1", up + "/files/f-1"},
      {"HEAD", "/v1/models/m", up + "/models/m"},
      {"PUT", "/v1/a", up + "/a"},
      {"PATCH", "/v1/a", up + "/a"},
      {"POST", "/v1/", up + "/"},
      {"POST", "/v1/a..b/.c/c.", up + "/a..b/.c/c."},      // dots inside a name are fine
      {"POST", "/v1/a?next=../..", up + "/a?next=../.."},  // the query is not a path
      // Outside /v1/.
      {"POST", "/v1", std::nullopt},
      {"POST", "/v2/embeddings", std::nullopt},
      {"POST", "/embeddings", std::nullopt},
      {"POST", "/V1/embeddings", std::nullopt},
      // Methods that are not API calls.
      {"TRACE", "/v1/embeddings", std::nullopt},
      {"CONNECT", "/v1/embeddings", std::nullopt},
      {"post", "/v1/embeddings", std::nullopt},
      // Dot segments could leave the upstream's prefix once the upstream normalises them.
      {"GET", "/v1/../admin", std::nullopt},
      {"GET", "/v1/./files", std::nullopt},
      {"GET", "/v1/files/..", std::nullopt},
      {"GET", "/v1/%2e%2E/admin", std::nullopt},
      {"GET", "/v1/.%2e/admin", std::nullopt},
      {"GET", "/v1/a/..%2fadmin", std::nullopt},
      {"GET", "/v1/a\\..\\admin", std::nullopt},
      {"GET", "/v1/a%5c..%5cadmin", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(other_path_url(up, c.method, c.target), c.url) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace quillfen::forwarding
