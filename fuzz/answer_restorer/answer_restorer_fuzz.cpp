// Writing the secrets back into a whole answer, fed arbitrary bodies (input: one control byte,
// then the body). Without placeholders to restore (an empty table, or a body that has no
// bracket to start one) nothing changes; with the table of a redacted request the restorer
// must never fail, a JSON body must stay JSON, and the restored count must be at most the
// placeholders there are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redaction/answer_restorer.hpp"
#include "support/event_stream_check.hpp"
#include "support/placeholder_fixture.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view body) {
  std::fprintf(stderr, "%s\nbody: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// How many placeholders `body` can hold at most: their characters may be written as escapes,
// but each one ends in a bracket of its own, as it is or as \u005d.
std::size_t placeholder_ends(std::string_view body) {
  return occurrences(body, "]") + occurrences(body, "\\u005d") + occurrences(body, "\\u005D");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::redaction;
  using quillfen::fuzz::is_json;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const PlaceholderTable table =
      (control & 1) != 0 ? quillfen::fuzz::fixture_placeholders() : PlaceholderTable();
  const int depth = 1 + ((control >> 1) & 1);
  const bool nothing_to_restore = table.empty() || !quillfen::fuzz::may_hold_placeholder(body);

  std::string pieces;
  const std::size_t replaced = restore_placeholders(body, depth, table, pieces);
  if (replaced > placeholder_ends(body)) finding("more restored than there are", body);
  if ((replaced == 0) != (pieces == body)) finding("restoring nothing changed the text", body);
  if (nothing_to_restore && replaced != 0) finding("restored without a placeholder", body);

  std::size_t restored = 0;
  const auto answer = restore_json_answer(body, table, restored);
  if (answer.has_value() != (restored != 0)) finding("the count disagrees with the answer", body);
  if (nothing_to_restore && answer) finding("restored an answer without placeholders", body);
  if (answer && restored > placeholder_ends(body)) finding("more restored than there are", body);
  if (answer && is_json(body) && !is_json(*answer)) finding("restoring broke a JSON answer", *answer);
  return 0;
}
