// The token counts of one Responses answer, as the statistics count them, and the reader that
// finds them. A Response object carries its counts in "usage"; a streamed answer repeats the
// whole Response, counts included, in its last event (response.completed, .incomplete or
// .failed). That event also repeats the instructions, the tools and every output item, so it
// can be far longer than any line a tap would hold: ResponsesUsageScanner reads the counts out
// of a JSON text as its pieces arrive, holding nothing but the nesting state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::responses {

struct ResponsesUsage {
  std::uint64_t input = 0;         // input_tokens, which include the cached ones
  std::uint64_t cached_input = 0;  // input_tokens_details.cached_tokens
  std::uint64_t output = 0;        // output_tokens

  bool operator==(const ResponsesUsage&) const = default;
};

// The usage of a whole Response object: its top-level "usage" object. nullopt when the body is
// not a JSON object or has no usage object (an error answer, or "usage":null); a count that is
// missing or not a non-negative integer reads as 0. For a member given twice the last one
// counts, as for any JSON reader here.
std::optional<ResponsesUsage> read_answer_usage(std::string_view body);

// Reads, from one JSON text fed in pieces of any size, the usage object of a Response (at the
// top, Source::Answer) or of a streaming event that carries one ("response"."usage",
// Source::Event), with the rules of read_answer_usage, and the text's top-level "type".
// Nesting of any depth is followed without being stored.
class ResponsesUsageScanner {
 public:
  enum class Source { Answer, Event };

  // The longest "type" that is kept; longer types read as empty (no type of interest is).
  static constexpr std::size_t max_type_bytes = 64;

  explicit ResponsesUsageScanner(Source source);
  ~ResponsesUsageScanner();
  ResponsesUsageScanner(const ResponsesUsageScanner&) = delete;
  ResponsesUsageScanner& operator=(const ResponsesUsageScanner&) = delete;

  // Starts on a new text, forgetting the last one.
  void reset();
  // Reads the next piece of the text. Pieces after a syntax error are ignored.
  void feed(std::string_view piece);
  // Ends the text: true when the pieces formed exactly one JSON value, with nothing but white
  // space around it. The results below are only meaningful then.
  bool finish();

  const std::optional<ResponsesUsage>& usage() const;
  // The top-level "type" when it is a string of at most max_type_bytes, else empty.
  std::string_view type() const;

 private:
  struct Parser;
  Source source_;
  std::unique_ptr<Parser> parser_;  // made by the first reset()
};

}  // namespace quillfen::responses
