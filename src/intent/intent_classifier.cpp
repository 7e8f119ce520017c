#include "intent/intent_classifier.hpp"

#include <cfloat>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "types/nearest_f32.hpp"

namespace quillfen::intent {
namespace {

using types::ChatMessage;
using types::Intent;
using types::IntentClassification;

// The classification prompt: the model is told the categories and the exact JSON shape.
constexpr std::string_view classification_prompt =
    R"(You are an intent classifier for a code assistant.
Classify the user's request into one of these categories:

- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)
- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes
- DEBUG: Error log analysis, stack trace investigation, debugging help
- ARCHITECTURE: Design discussions, refactoring plans, new features, system design
- EXPLORATION: "How does this work?", "Find where X is defined", understanding codebases
- REVIEW: Code review, security audit, performance analysis
- META: Questions about the AI itself, conversation management
- VISION: User references an image, screenshot, or diagram

Respond with a JSON object:
{"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", "sub_intent": optional}

Only output the JSON, nothing else.)";

constexpr std::string_view system_text =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

constexpr std::string_view fence_open = "```json";
constexpr std::string_view fence_close = "```";

// Leading and trailing Unicode White_Space removed; stops at malformed UTF-8 rather than
// guessing what it was meant to be.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Span from the first `open` through the last `close`; none when either is missing or the
// last `close` comes before the first `open` (no well-formed span: the step is skipped).
std::optional<std::string_view> outer_span(std::string_view text, char open, char close) {
  const auto first = text.find(open);
  const auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return text.substr(first, last - first + 1);
}

// Models wrap their JSON in prose or markdown fences despite being told not to; this finds the
// part worth handing to the JSON reader.
std::string_view locate_json(std::string_view text) {
  if (const auto marker = text.find(fence_open); marker != std::string_view::npos) {
    // An array start anywhere after the fence wins over an earlier object start.
    auto start = text.find('[', marker);
    if (start == std::string_view::npos) start = text.find('{', marker);
    if (start != std::string_view::npos) {
      auto end = text.find(fence_close, start);
      if (end == std::string_view::npos) end = text.size();
      return text.substr(start, end - start);
    }
  }
  if (auto span = outer_span(text, '{', '}')) return *span;
  if (auto span = outer_span(text, '[', ']')) return *span;
  return trim_unicode_space(text);
}

// Line and column (1-based) of a byte offset, for the parse error text.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

Result<boost::json::value> parse_json(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    const auto [line, column] = line_column(text, consumed);
    return fail(
        Error::intent(fmt::format("Failed to parse intent classification: {} at line {} column {}",
                                  ec.message(), line, column)));
  }
  return parser.release();
}

}  // namespace

Result<IntentClassification> IntentClassifier::parse_classification_response(
    std::string_view text) {
  auto parsed = parse_json(locate_json(text));
  if (!parsed) return fail(std::move(parsed).error());

  const boost::json::object* object = parsed->if_object();
  auto member = [object](std::string_view key) -> const boost::json::value* {
    return object != nullptr ? object->if_contains(key) : nullptr;
  };

  IntentClassification result;
  const auto* intent = member("intent");
  result.intent = types::intent_from_str(intent != nullptr && intent->is_string()
                                             ? std::string_view(intent->get_string())
                                             : std::string_view("UNKNOWN"));

  result.confidence = 0.0f;
  if (const auto* confidence = member("confidence")) {
    if (confidence->is_int64()) {
      result.confidence = types::nearest_f32(static_cast<double>(confidence->get_int64()));
    } else if (confidence->is_uint64()) {
      result.confidence = types::nearest_f32(static_cast<double>(confidence->get_uint64()));
    } else if (confidence->is_double()) {
      // Boost.JSON reads a zero with a huge exponent ("0e9616") as NaN, zero times an
      // overflowed power of ten; JSON has no NaN, and the number written is zero.
      const double value = confidence->get_double();
      result.confidence = std::isnan(value) ? 0.0f : types::nearest_f32(value);
    }
  }

  const auto* reasoning = member("reasoning");
  result.reasoning = reasoning != nullptr && reasoning->is_string()
                         ? std::string(reasoning->get_string())
                         : std::string("No reasoning provided");

  if (const auto* sub_intent = member("sub_intent");
      sub_intent != nullptr && sub_intent->is_string()) {
    result.sub_intent = std::string(sub_intent->get_string());
  }
  return result;
}

asio::awaitable<Result<IntentClassification>> IntentClassifier::classify(
    const std::vector<ChatMessage>& messages) const {
  const ChatMessage* last_user = types::last_user_message(messages);
  if (last_user == nullptr || last_user->content.is_empty()) {
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
  }

  // Only the latest user message goes to the model: earlier turns and the caller's system
  // prompt would only distract a small local classifier.
  std::vector<ChatMessage> request;
  request.push_back(ChatMessage{
      types::MessageRole::User,
      types::MessageContent(fmt::format("{}\n\nUser request:\n{}", classification_prompt,
                                        last_user->content.text_content())),
      std::nullopt, std::nullopt, std::nullopt});

  auto response =
      co_await client_.chat_completion(std::move(request), std::string(system_text), std::nullopt);
  if (!response) co_return fail(std::move(response).error());

  const std::string answer = response->choices.empty()
                                 ? std::string()
                                 : response->choices.front().message.content.text_content();
  co_return parse_classification_response(answer);
}

}  // namespace quillfen::intent
