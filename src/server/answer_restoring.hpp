// Restoring a request's secrets in its answer (redaction.restore): the request goes upstream
// with numbered placeholders recorded in a table, and the answer has the original values
// written back before the client sees it, whole (JSON) or as it streams (server-sent events).
// Each answer to a request that had secrets logs one DEBUG line under quillfen::redaction with
// the count, which is also added to quillfen_redactions_restored_total.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "redaction/placeholder_table.hpp"
#include "server/app_state.hpp"

namespace quillfen::server {

// A table for one request when redaction.restore is on and the upstream path redacts; null
// otherwise (placeholders then stay unnumbered).
std::shared_ptr<redaction::PlaceholderTable> restore_table(const AppState& state);
// The same for a request the local LLM answers: only when its requests are redacted.
std::shared_ptr<redaction::PlaceholderTable> local_restore_table(const AppState& state);

// `body` with the originals written back; as it is when the table is empty or the answer holds
// none of its placeholders.
std::string restored_answer(const AppState& state, const redaction::PlaceholderTable& table,
                            std::string body);

// `inner` (a JSON answer read as a stream) gathered whole, with the originals written back;
// `inner` itself when there is no table or it is empty. An answer larger than
// http::default_max_body_bytes passes as it is.
std::unique_ptr<http::BodyStream> restoring_json_stream(
    const AppState& state, std::shared_ptr<const redaction::PlaceholderTable> table,
    std::unique_ptr<http::BodyStream> inner);

// `inner` (an event stream) with the originals written back as it passes; `inner` itself when
// there is no table or it is empty.
std::unique_ptr<http::BodyStream> restoring_event_stream(
    const AppState& state, std::shared_ptr<const redaction::PlaceholderTable> table,
    std::unique_ptr<http::BodyStream> inner);

}  // namespace quillfen::server
