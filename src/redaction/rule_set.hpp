// The secret rules: for each kind of credential, a prefilter pattern for the match engine
// (a distinctive prefix or key word, compiled into one database with all the others) and a
// check in C++ that takes a prefilter match and returns the exact characters of the secret,
// or nothing when the candidate is not one (wrong length or alphabet, bad checksum, low
// entropy, placeholder). Rules earlier in the list win where two find the same characters.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::redaction {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Given the whole text and the prefilter match, the secret's span (inside the text).
using SecretCheck = std::function<std::optional<Span>(std::string_view text, Span match)>;

struct Rule {
  std::string kind;     // stable kebab-case name, shown as [REDACTED:<kind>]
  std::string pattern;  // prefilter for the match engine
  bool caseless = false;
  SecretCheck check;
};

// The built-in rules, most specific first.
std::vector<Rule> builtin_rules();

// A user's pattern: the whole match is the secret.
Rule custom_rule(std::string name, std::string regex);

// The distinct kinds of the built-in rules, in rule order (for documentation and tests).
std::vector<std::string> builtin_kinds();

}  // namespace quillfen::redaction
