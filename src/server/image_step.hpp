// The image step of every request path that is not bypassed, for the three protocols: each
// inline image that image-pipeline.allowed-extensions admits goes through the image service
// (shrunk, stripped, secrets painted), and what changed is written back. Chat requests are
// records, so the image part's URL is replaced; Messages and Responses bodies are the client's
// bytes, so only the image strings (and a Messages media_type) are spliced in. Runs before the
// body is built for the upstream, so the text redaction and the history see the same request.
// Does nothing when the pipeline is off (AppState::images is null).
//
// Per request: one WARN line per image that could not be processed (request id, media type,
// size; never the data), one DEBUG line with the totals, the number of images in the history
// row, and the secrets painted over reported like text redactions.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"
#include "types/inline_image.hpp"

namespace quillfen::server {

// Rewrites the data URLs of the request's image_url parts in place.
boost::asio::awaitable<void> process_chat_images(std::shared_ptr<const AppState> state,
                                                 types::ChatCompletionRequest& request,
                                                 const RequestTiming& timing);

// The body with its processed images spliced in, or nullopt when no image changed.
// Precondition: `images` lie inside `body`, in document order, and do not overlap.
boost::asio::awaitable<std::optional<std::string>> process_body_images(
    std::shared_ptr<const AppState> state, std::string_view body,
    std::span<const types::InlineImage> images, const RequestTiming& timing);

}  // namespace quillfen::server
