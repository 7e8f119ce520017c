// Local answers for the protocols the local LLM does not speak (Messages, Responses): the
// request, turned into a chat completion by the protocol's mapping, goes to the local LLM, and
// its answer comes back turned into the protocol's form — read whole and translated once, or
// translated event by event as it streams. Placeholders are restored before the translation,
// as for chat completions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

struct LocalAnswerTranslation {
  // The request for the local LLM, or why the request cannot be put that way.
  Result<types::ChatCompletionRequest, std::string> request;
  // A whole chat answer turned into the protocol's answer.
  std::function<std::string(std::string_view chat_answer)> whole_answer;
  // A chat event stream turned into the protocol's event stream.
  std::function<std::unique_ptr<http::BodyStream>(std::unique_ptr<http::BodyStream>)> events;
};

// The local LLM's answer in the protocol's form: an event stream when `stream`. Fails like the
// local answer client (the caller may then fall back to the upstream), or with an invalid
// request when the mapping refused the request.
boost::asio::awaitable<Result<http::Response>> translated_local_answer(
    const AppState& state, LocalAnswerTranslation translation, bool stream,
    const RequestTiming& timing);

}  // namespace quillfen::server
