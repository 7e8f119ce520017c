/*
 * Relays a body stream while reading token usage out of the lines that pass. next() and
 * next_ready() both fetch from the inner stream and show the chunk to tap(), which cuts it into
 * lines, carrying an unfinished one over in buffer_. examine_line() then adds any usage to the
 * shared Stats, the metrics and the history record.
 */
#include "server/sse_tap.hpp"

#include <mutex>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

namespace quillfen::server {
namespace {

namespace json = boost::json;

constexpr std::string_view data_prefix = "data: ";
constexpr std::string_view done_payload = "[DONE]";

// Boost.JSON parses an integer as int64 if it fits and as uint64 above that, so both kinds are
// accepted. Negative numbers, doubles and a missing member give false and leave out untouched.
bool non_negative_integer(const json::value* v, std::uint64_t& out) {
  if (v == nullptr) return false;
  if (v->is_uint64()) {
    out = v->get_uint64();
    return true;
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return true;
  }
  return false;
}

// A payload without the word usage can only carry it behind a \u escape in the key.
bool may_hold_usage(std::string_view payload) {
  return payload.find("usage") != std::string_view::npos ||
         payload.find("\\u") != std::string_view::npos;
}

}  // namespace

SseTapStream::SseTapStream(std::string model, std::unique_ptr<http::BodyStream> inner,
                           std::shared_ptr<Locked<Stats>> stats,
                           std::shared_ptr<metrics::Metrics> metrics)
    : model_(std::move(model)),
      inner_(std::move(inner)),
      stats_(std::move(stats)),
      metrics_(std::move(metrics)) {}

boost::asio::awaitable<http::ChunkResult> SseTapStream::next() {
  http::ChunkResult item = co_await inner_->next();
  // The end of the body and errors hold no chunk and pass through untapped.
  if (item && item->has_value()) tap(**item);
  co_return item;
}

std::optional<std::string> SseTapStream::next_ready() {
  auto chunk = http::ready_chunk(*inner_);
  if (chunk) tap(*chunk);
  return chunk;
}

void SseTapStream::cancel() { inner_->cancel(); }

// If one chunk ends in data: {"us and the next begins with age", the first part waits in buffer_
// and the line is examined once its line feed arrives.
void SseTapStream::tap(std::string_view chunk) {
  std::size_t pos = 0;
  // Finish the line that an earlier chunk started.
  if (!buffer_.empty()) {
    auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      buffer_.append(chunk);
      // A line growing past the limit is dropped, so a body without line feeds can't use up
      // memory.
      if (buffer_.size() > max_pending_line_bytes) buffer_.clear();
      return;
    }
    buffer_.append(chunk.substr(0, lf));
    examine_line(buffer_);
    buffer_.clear();
    pos = lf + 1;
  }
  // Whole lines inside this chunk are examined in place, without a copy.
  for (;;) {
    auto lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) break;
    examine_line(chunk.substr(pos, lf - pos));
    pos = lf + 1;
  }
  std::string_view rest = chunk.substr(pos);
  if (rest.size() <= max_pending_line_bytes) buffer_.assign(rest);
}

void SseTapStream::examine_line(std::string_view line) {
  // Lines are cut at the line feed, so a CRLF ending leaves a carriage return to remove.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, data_prefix.size()) != data_prefix) return;
  std::string_view payload = line.substr(data_prefix.size());
  if (payload == done_payload || !may_hold_usage(payload)) return;

  // Small documents are parsed entirely in this stack buffer; larger ones spill to the heap. The
  // resource is declared before doc because it must outlive it.
  unsigned char scratch[4096];
  json::monotonic_resource resource(scratch, sizeof scratch);
  boost::system::error_code ec;
  json::value doc = json::parse(payload, ec, &resource);
  if (ec) return;
  const auto* obj = doc.if_object();
  if (obj == nullptr) return;
  const auto* usage = obj->if_contains("usage");
  if (usage == nullptr || !usage->is_object()) return;
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  // Both counts must be valid, or neither is added.
  if (!non_negative_integer(usage->as_object().if_contains("prompt_tokens"), prompt) ||
      !non_negative_integer(usage->as_object().if_contains("completion_tokens"), completion) ||
      (prompt == 0 && completion == 0)) {
    return;
  }
  {
    // The lock covers only the shared statistics and is released before the metrics and the record
    // are updated.
    std::unique_lock lock(stats_->mutex);
    Stats& stats = stats_->value;
    stats.stream_input_tokens += prompt;
    stats.stream_output_tokens += completion;
    ModelStats& model = stats.model(model_);
    model.input_tokens += prompt;
    model.output_tokens += completion;
  }
  if (metrics_) metrics_->count_tokens(model_, metrics::TokenSource::Stream, prompt, completion);
  if (record_) record_->add_tokens(prompt, 0, completion);
}

}  // namespace quillfen::server
