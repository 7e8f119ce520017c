// The token counts of one Messages answer, as the statistics count them: the input the model
// read (fresh, written to the prompt cache, read from it) and the output it wrote. Read from a
// whole JSON answer here; a streamed answer's counts are gathered by MessagesEventTap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

namespace quillfen::messages {

struct MessagesUsage {
  std::uint64_t input = 0;           // input_tokens
  std::uint64_t cache_creation = 0;  // cache_creation_input_tokens
  std::uint64_t cache_read = 0;      // cache_read_input_tokens
  std::uint64_t output = 0;          // output_tokens

  // Every input token the model read, cached or not.
  std::uint64_t total_input() const;

  bool operator==(const MessagesUsage&) const = default;
};

// The usage of a whole answer: its top-level "usage" object. nullopt when the body is not a
// JSON object or has no usage object (an error answer); a count that is missing or not a
// non-negative integer reads as 0.
std::optional<MessagesUsage> read_answer_usage(std::string_view body);

// Overwrites the counts that `usage` (a usage object) gives as non-negative integers and
// leaves the others as they were. Returns whether any was given. Shared with the event tap,
// whose later events repeat only some of the counts.
bool update_usage(MessagesUsage& into, const boost::json::object& usage);

}  // namespace quillfen::messages
