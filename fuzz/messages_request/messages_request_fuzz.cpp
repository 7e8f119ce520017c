// The Messages request reader, fed arbitrary bodies. For a body it accepts: every text span
// lies inside the body, in document order, without overlap, and is exactly the JSON value it
// names (a string literal whose decoded text is the span's text, or the tool input's JSON);
// forwarding with nothing changed gives back the client's bytes exactly; and writing a new
// text into every span that may be rewritten gives a body that reads back the same, with the
// new text in each of those spans and every other value as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "messages/messages_request.hpp"
#include "messages/messages_upstream_body.hpp"
#include "redaction/outbound_redaction.hpp"
#include "types/json_span_walker.hpp"

namespace {

using namespace quillfen::messages;
using namespace std::literals;

[[noreturn]] void finding(const char* what, std::string_view body) {
  std::fprintf(stderr, "%s\nbody: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

// Texts a rewrite may write: empty, plain, every character JSON must escape, non-ASCII, one
// that looks like a placeholder.
constexpr std::string_view replacements[] = {
    ""sv,
    "compressed"sv,
    "quote \" backslash \\ slash / newline \n tab \t nul \0 end"sv,
    "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8"sv,
    "[REDACTED:password#1]"sv,
};

bool rewritable(const TextSpan& span) { return span.source != TextSource::ToolUseInput; }

void check_spans(const MessagesRequest& request) {
  const std::string_view body = request.body;
  std::size_t previous_end = 0;
  for (const TextSpan& span : request.texts) {
    if (span.offset < previous_end || span.offset > body.size() ||
        span.length > body.size() - span.offset || span.length == 0) {
      finding("a text span overlaps another or lies outside the body", body);
    }
    previous_end = span.offset + span.length;
    // No bound on message_index: with `messages` given twice the texts of every copy are
    // collected (a secret under a repeated key is still found) while message_count is the
    // last copy's, so an index may lie past it. Nothing indexes by it.
    const std::string_view raw = body.substr(span.offset, span.length);
    boost::json::parse_options options;
    options.max_depth = quillfen::types::JsonSpanWalker::max_depth;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(raw, ec, {}, options);
    if (ec) finding("a text span is not one JSON value", body);
    if (rewritable(span) && (!value.is_string() || raw.front() != '"' ||
                             std::string_view(value.get_string()) != span.text)) {
      finding("a text span is not the string literal of its text", body);
    }
  }
}

void check_unchanged_forwarding(const MessagesRequest& request) {
  const auto upstream =
      build_upstream_body(request, TextRewrite{}, quillfen::redaction::OutboundRedaction{}, nullptr);
  if (upstream.body != request.body || upstream.changed_texts != 0) {
    finding("forwarding with nothing changed altered the body", request.body);
  }
}

void check_rewrite(const MessagesRequest& request, std::string_view replacement) {
  const TextRewrite rewrite = [&](const TextSpan&, std::string_view) {
    return std::optional<std::string>(replacement);
  };
  const auto upstream =
      build_upstream_body(request, rewrite, quillfen::redaction::OutboundRedaction{}, nullptr);
  std::size_t expected_changes = 0;
  for (const TextSpan& span : request.texts) {
    if (rewritable(span) && span.text != replacement) ++expected_changes;
  }
  if (upstream.changed_texts != expected_changes) {
    finding("the rewrite changed another number of texts than it was given", request.body);
  }
  auto again = read_messages_request(upstream.body);
  if (!again) finding("the rewritten body no longer reads", upstream.body);
  if (again->model != request.model || again->stream != request.stream ||
      again->message_count != request.message_count ||
      again->texts.size() != request.texts.size()) {
    finding("the rewritten body reads as another request", upstream.body);
  }
  for (std::size_t i = 0; i < request.texts.size(); ++i) {
    const TextSpan& before = request.texts[i];
    const TextSpan& after = again->texts[i];
    const bool same_place = before.source == after.source && before.role == after.role &&
                            before.message_index == after.message_index;
    const bool same_value =
        rewritable(before)
            ? after.text == replacement
            : request.body.substr(before.offset, before.length) ==
                  upstream.body.substr(after.offset, after.length);
    if (!same_place || !same_value) finding("a rewritten span reads back wrong", upstream.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto request = read_messages_request(std::move(body));
  if (!request) return 0;
  check_spans(*request);
  check_unchanged_forwarding(*request);
  check_rewrite(*request, replacements[size % std::size(replacements)]);
  return 0;
}
