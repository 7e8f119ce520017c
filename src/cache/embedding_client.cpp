/*
 * Turns a text into its embedding vector by posting it to the configured endpoint. create()
 * settles the endpoint, model, time limit and body limit once; embed() then builds the JSON
 * request, awaits the answer and hands a 2xx body to read_embedding(). Failures along that path
 * are logged at DEBUG and come back as nullopt.
 */
#include "cache/embedding_client.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/durations.hpp"
#include "logging/logging.hpp"

namespace quillfen::cache {
namespace {

namespace json = boost::json;

// An embedding is a few KB; anything far larger is not an answer worth reading.
constexpr std::size_t max_answer_bytes = 8 * 1024 * 1024;

}  // namespace

// An explicit setting wins. Otherwise an endpoint ending in "/v1/chat/completions" becomes
// "/v1/embeddings", and one with another ending is returned unchanged.
std::string embedding_endpoint(const config::Config& config) {
  if (!config.cache.embedding_endpoint.empty()) return config.cache.embedding_endpoint;
  std::string url = config.llm.endpoint;
  constexpr std::string_view chat = "chat/completions";
  if (url.ends_with(chat)) url.replace(url.size() - chat.size(), chat.size(), "embeddings");
  return url;
}

Result<std::shared_ptr<const EmbeddingClient>, std::string> EmbeddingClient::create(
    const config::Config& config) {
  // This is a success holding a null pointer, not a failure, so a caller has to check the pointer
  // as well as the result.
  if (config.cache.embedding_model.empty()) return std::shared_ptr<const EmbeddingClient>();
  http::HttpClientOptions options;
  options.request_timeout = config::saturating_seconds(config.llm.timeout_secs);
  options.max_body_bytes = max_answer_bytes;
  auto client = http::HttpClient::create(options);
  if (!client) return fail(std::move(client).error());
  // Plain new, because make_shared cannot reach the private constructor.
  return std::shared_ptr<const EmbeddingClient>(new EmbeddingClient(
      std::move(*client), embedding_endpoint(config), config.cache.embedding_model));
}

// The text is taken by value so that the coroutine owns it across suspension; the client object
// itself must outlive the call.
boost::asio::awaitable<std::optional<std::vector<float>>> EmbeddingClient::embed(
    std::string text) const {
  auto& log = logging::logger(logging::target_llm);
  json::object request;
  request["model"] = model_;
  request["input"] = std::move(text);
  std::string body = json::serialize(request);
  // Built before the co_await: GCC 12 mishandles braced initialisers inside one.
  http::Headers headers;
  headers.emplace_back("content-type", "application/json");
  auto answer = co_await client_->post(endpoint_, std::move(headers), std::move(body));
  if (!answer) {
    log.debug("Embedding failed: {}", answer.error().message);
    co_return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    log.debug("Embedding failed: status {}", answer->status);
    co_return std::nullopt;
  }
  auto vector = read_embedding(answer->body);
  if (!vector) log.debug("Embedding failed: the answer holds no vector");
  co_return vector;
}

std::optional<std::vector<float>> read_embedding(std::string_view body) {
  // With an error code, malformed JSON is reported here instead of thrown.
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* data = doc.get_object().if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().empty()) return std::nullopt;
  const auto* first = data->get_array().front().if_object();
  if (first == nullptr) return std::nullopt;
  const json::value* embedding = first->if_contains("embedding");
  if (embedding == nullptr || !embedding->is_array() || embedding->get_array().empty()) {
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(embedding->get_array().size());
  for (const json::value& v : embedding->get_array()) {
    // Integers count as numbers too: [1, 0.5] gives 1.0 and 0.5. One other element rejects the
    // whole vector, since skipping it would shift the later dimensions.
    if (!v.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(v.to_number<double>()));
  }
  return out;
}

}  // namespace quillfen::cache
