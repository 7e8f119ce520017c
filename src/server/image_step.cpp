/*
 * Takes the inline images of one request through the image service and puts the changed ones back,
 * in two ways. A chat request is altered in place, its URLs overwritten; a raw body is left alone
 * and a new one is built from splices. Both coroutines keep one RequestImages, await process() for
 * one image at a time, so its totals need no lock, and call finish() once after the last. An image
 * with no result, or with a result that has no base64, leaves the client's text as it was.
 */
#include "server/image_step.hpp"

#include <cctype>
#include <chrono>
#include <variant>

#include "history/request_record.hpp"
#include "images/data_url.hpp"
#include "images/image_service.hpp"
#include "logging/logging.hpp"
#include "types/body_splices.hpp"
#include "types/json_text.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;
using images::ImageOutcome;
using images::InlineImageResult;

// One request's images: processed one after another, their figures gathered for the log line,
// the history row and the redaction report.
class RequestImages {
 public:
  RequestImages(const AppState& state, const RequestTiming& timing)
      : state_(state), timing_(timing), started_(std::chrono::steady_clock::now()) {}

  // The result for one image, or nullopt when its media type is not one to process.
  asio::awaitable<std::optional<InlineImageResult>> process(std::string base64,
                                                            std::string media_type) {
    // Checked before anything is counted: a media type the service does not handle shows up in
    // neither the totals nor the log.
    if (!state_.images->handles(media_type)) co_return std::nullopt;
    // Taken now because base64 is moved away in the next step and the warning below still needs
    // its length.
    const std::size_t size = base64.size();
    // Named, not temporaries of the co_await expression: GCC 12 may destroy those twice.
    auto pending = state_.images->process(std::move(base64), media_type);
    InlineImageResult result = co_await std::move(pending);
    ++count_;
    bytes_in_ += result.bytes_in;
    bytes_out_ += result.bytes_out;
    for (const auto& [kind, n] : result.painted.per_kind) painted_.per_kind[kind] += n;
    if (!dimensions_.empty()) dimensions_ += ", ";
    dimensions_ += std::to_string(result.width_in) + "x" + std::to_string(result.height_in);
    if (result.outcome == ImageOutcome::Resized) {
      dimensions_ +=
          "->" + std::to_string(result.width_out) + "x" + std::to_string(result.height_out);
    }
    if (result.outcome == ImageOutcome::Failed) {
      logging::logger(logging::target_images)
          .warn("Image forwarded unprocessed: {} (request {}, media type {}, {} base64 bytes)",
                result.failure, request_id(), printable(media_type), size);
    }
    co_return result;
  }

  // Writes the gathered totals out, so a second call would report them twice. Returns without a
  // trace when no image got past the media type check.
  void finish() {
    if (count_ == 0) return;
    if (timing_.record) timing_.record->add_images(count_);
    if (!painted_.empty()) {
      const history::RecordScope scope(timing_.record.get());
      state_.upstream_redaction.report(painted_);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    logging::logger(logging::target_images)
        .debug("Processed {} image(s): {} -> {} bytes, {}, {} secret(s) painted, {} ms", count_,
               bytes_in_, bytes_out_, dimensions_, painted_.total(), ms);
  }

 private:
  std::string request_id() const {
    return timing_.record ? timing_.record->request_id() : std::string("-");
  }

  // A media type as the client wrote it, cut short and kept to printable ASCII for the log.
  static std::string printable(std::string_view text) {
    // Control characters and bytes outside ASCII become '?', so a line break in the media type
    // cannot split the log line.
    std::string out;
    for (char c : text.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    return out;
  }

  const AppState& state_;
  const RequestTiming& timing_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_in_ = 0;
  std::uint64_t bytes_out_ = 0;
  std::string dimensions_;
  redaction::RedactionSummary painted_;
};

// The decoded text of a JSON string literal (quotes included).
std::string literal_text(std::string_view body, types::JsonSpan span) {
  // The span counts both quotes: offset 10 and length 6 give the 4 bytes from 11 on. A length
  // under 2 would wrap around, so the span must cover a whole literal.
  const std::string_view inner = body.substr(span.offset + 1, span.length - 2);
  // Without a backslash the raw bytes are the text already; only escapes such as "\/" need
  // decoding.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return types::decode_json_string(inner);
}

std::string json_string(std::string_view text) {
  std::string out;
  types::append_json_string(out, text);
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The shared_ptr is taken by value so the coroutine frame keeps the state alive across each
// co_await; request and timing are references and must outlive the call.
asio::awaitable<void> process_chat_images(std::shared_ptr<const AppState> state,
                                          types::ChatCompletionRequest& request,
                                          const RequestTiming& timing) {
  if (!state->images) co_return;
  RequestImages step(*state, timing);
  for (types::ChatMessage& message : request.messages) {
    if (!message.content.is_parts()) continue;
    for (types::ContentPart& part : message.content.mutable_parts()) {
      auto* image = std::get_if<types::ImageUrlPart>(&part);
      if (image == nullptr) continue;
      std::string& url = image->image_url.url;
      auto parsed = images::parse_image_data_url(url);
      if (!parsed) continue;  // a remote URL: never fetched
      std::string payload(parsed->payload);
      std::string media_type(parsed->media_type);
      auto pending = step.process(std::move(payload), std::move(media_type));
      auto result = co_await std::move(pending);
      if (!result || !result->base64) continue;
      // url is overwritten only once the new data URL is complete, since parsed was made from it;
      // parsed->parameters is carried over.
      url = images::make_data_url(result->media_type, std::string(parsed->parameters),
                                  *result->base64);
    }
  }
  step.finish();
}

asio::awaitable<std::optional<std::string>> process_body_images(
    std::shared_ptr<const AppState> state, std::string_view body,
    std::span<const types::InlineImage> images, const RequestTiming& timing) {
  if (!state->images || images.empty()) co_return std::nullopt;
  RequestImages step(*state, timing);
  // Offsets refer to the body as it came in, so replacements are gathered here and applied in one
  // go at the end; changing the body midway would shift the later spans.
  types::BodySplices splices;
  for (const types::InlineImage& image : images) {
    std::string text = literal_text(body, image.data);
    if (image.data_url) {
      auto parsed = images::parse_image_data_url(text);
      if (!parsed) continue;
      std::string payload(parsed->payload);
      std::string media_type(parsed->media_type);
      auto pending = step.process(std::move(payload), std::move(media_type));
      auto result = co_await std::move(pending);
      if (!result || !result->base64) continue;
      // The span includes the quotes, so the replacement must be a quoted literal too, which
      // json_string supplies.
      splices.replace(image.data.offset, image.data.length,
                      json_string(images::make_data_url(result->media_type, parsed->parameters,
                                                        *result->base64)));
      continue;
    }
    if (!image.media_type) continue;  // nothing says what it is: the upstream will judge
    const std::string declared = literal_text(body, *image.media_type);
    auto pending = step.process(std::move(text), declared);
    auto result = co_await std::move(pending);
    if (!result || !result->base64) continue;
    splices.replace(image.data.offset, image.data.length, json_string(*result->base64));
    // "IMAGE/PNG" against "image/png" keeps the client's spelling; "image/png" against
    // "image/jpeg" is rewritten, or the declared type would contradict the new data.
    if (!same_ignoring_case(declared, result->media_type)) {
      splices.replace(image.media_type->offset, image.media_type->length,
                      json_string(result->media_type));
    }
  }
  step.finish();
  if (splices.empty()) co_return std::nullopt;
  co_return splices.apply(body);
}

}  // namespace quillfen::server
