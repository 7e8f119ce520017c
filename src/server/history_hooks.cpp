#include "server/history_hooks.hpp"

#include <charconv>

#include "http/ready_chunk_source.hpp"

namespace quillfen::server {
namespace {

// A streamed answer's body on its way to the client: counts its bytes and finishes the record
// when the body ends, fails, or is dropped unfinished (the client went away). Bytes that have
// already arrived are handed on as they are, so the session can send them with the head, and
// the end with the last of them; the session then asks for nothing more, so a body known to
// be at its end has ended cleanly.
class RecordedBody final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  RecordedBody(std::unique_ptr<http::BodyStream> inner,
               std::shared_ptr<history::RequestRecord> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  ~RecordedBody() override {
    // The streams inside report what they counted (a protocol tap's usage) as they go away:
    // they go first, so the row holds it.
    inner_.reset();
    if (!done_) record_->set_error("client_closed");
    record_->finish();
  }

  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    if (!item) {
      record_->set_error(item.error().kind == Error::Kind::Timeout ? "upstream_timeout"
                                                                   : "stream_failed");
      done_ = true;
      record_->finish();
    } else if (!item->has_value()) {
      done_ = true;
      record_->finish();
    } else {
      record_->add_bytes_out((*item)->size());
      finish_if_at_end();
    }
    co_return item;
  }

  void cancel() override { inner_->cancel(); }

  std::optional<std::string> next_ready() override {
    auto chunk = http::ready_chunk(*inner_);
    if (chunk) {
      record_->add_bytes_out(chunk->size());
      finish_if_at_end();
    }
    return chunk;
  }
  bool at_end() const override { return http::known_at_end(*inner_); }

 private:
  // The session sends the end with these bytes and asks for nothing more; the row is written
  // when the body goes away.
  void finish_if_at_end() {
    if (http::known_at_end(*inner_)) done_ = true;
  }

  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<history::RequestRecord> record_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<history::RequestRecord> start_record(const AppState& state,
                                                     std::string_view protocol,
                                                     std::string_view model, bool stream,
                                                     bool bypass, std::uint64_t bytes_in,
                                                     const RequestTiming& timing) {
  if (!state.history) return nullptr;
  auto record = std::make_shared<history::RequestRecord>(state.history, protocol, model, stream,
                                                         bytes_in, timing.body_read);
  record->set_path(stream ? "stream" : bypass ? "bypass" : "routed");
  // Whatever is not answered on the processed path is answered by the upstream.
  record->set_answered_by("remote");
  return record;
}

http::Response finish_record(const RequestTiming& timing, http::Response response) {
  const auto& record = timing.record;
  if (!record) return response;
  record->set_status(response.status);
  // An error of our own, when no step said why.
  if (response.status >= 500) record->set_error("internal");
  if (response.status >= 400) record->set_error("client_error");
  if (response.is_streamed()) {
    auto& body = std::get<std::unique_ptr<http::BodyStream>>(response.body);
    body = std::make_unique<RecordedBody>(std::move(body), record);
  } else {
    record->add_bytes_out(std::get<std::string>(response.body).size());
    record->finish();
  }
  return response;
}

std::uint64_t declared_body_bytes(const http::Request& request) {
  auto text = request.header("content-length");
  if (!text) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

}  // namespace quillfen::server
