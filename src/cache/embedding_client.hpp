// The client of an OpenAI-style embeddings endpoint (`POST {"model","input"}`, answer
// `{"data":[{"embedding":[...]}]}`) on the local LLM server, used by the response cache to
// compare how two questions are worded. Calls go directly (never through the outbound proxy)
// with the local LLM's time limit, and carry no credential of the client's. Any failure —
// unreachable, a status outside 2xx, an answer without a vector — is nullopt: for the cache a
// failed embedding is a miss, never an error.
//
// Thread-safe: one client is shared by every request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/result.hpp"
#include "http/http_client.hpp"

namespace quillfen::cache {

// cache.embedding-endpoint, or llm.endpoint with its last path segments "chat/completions"
// replaced by "embeddings" when that is empty.
std::string embedding_endpoint(const config::Config& config);

class EmbeddingClient {
 public:
  // Null when cache.embedding-model is empty (similar questions are off).
  static Result<std::shared_ptr<const EmbeddingClient>, std::string> create(
      const config::Config& config);

  boost::asio::awaitable<std::optional<std::vector<float>>> embed(std::string text) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  EmbeddingClient(std::shared_ptr<http::HttpClient> client, std::string endpoint, std::string model)
      : client_(std::move(client)), endpoint_(std::move(endpoint)), model_(std::move(model)) {}

  std::shared_ptr<http::HttpClient> client_;
  std::string endpoint_;
  std::string model_;
};

// The first vector of an embeddings answer; nullopt when there is none or it holds anything
// but numbers.
std::optional<std::vector<float>> read_embedding(std::string_view body);

}  // namespace quillfen::cache
