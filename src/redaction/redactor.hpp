// Secret redaction of a chat request on its way to the remote upstream: every message's text
// (the text form and each text part; image URLs, file data and audio data are never touched)
// and name, file names, the arguments of every tool call, tool descriptions and parameter
// schemas, stop sequences, and every string inside the members that no record models
// (metadata, response_format, prediction, ...) go through the SecretScanner.
// Only the strings that held a secret change. Built once at start-up from the `redaction`
// settings and shared read-only by all requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/result.hpp"
#include "redaction/placeholder_table.hpp"
#include "redaction/redaction_summary.hpp"
#include "redaction/secret_scanner.hpp"
#include "types/chat.hpp"

namespace quillfen::redaction {

class Redactor {
 public:
  // Compiles the built-in rules and the user's extra patterns. The error names the pattern
  // that does not compile, in the configuration's terms.
  static Result<Redactor, std::string> create(const config::RedactionConfig& config);

  struct Outcome {
    RedactionSummary summary;
    // The request with its secrets replaced; nullopt when nothing was found, so the caller
    // sends the original without a copy.
    std::optional<types::ChatCompletionRequest> request;
  };
  // With `numbered` (redaction.restore), each placeholder is "[REDACTED:<kind>#<n>]" and the
  // table records what it stands for; without, every placeholder is "[REDACTED:<kind>]".
  Outcome redact(const types::ChatCompletionRequest& request,
                 PlaceholderTable* numbered = nullptr) const;

  // The same redaction for requests forwarded as the client's bytes (Messages, Responses),
  // one value at a time. Each returns the replacement when something was found (nullopt
  // otherwise), counts the secrets into `summary` and spells placeholders as redact() does.
  // A text as the client meant it (a decoded JSON string):
  std::optional<std::string> redact_text(std::string_view text, RedactionSummary& summary,
                                         PlaceholderTable* numbered = nullptr) const;
  // Valid JSON text (a tool call's input). It is first scanned whole, as tool-call arguments
  // are, so that a secret whose name and value sit in different literals
  // ({"aws_secret_access_key":"..."}) is found (that replacement is kept only when it leaves
  // valid JSON); then each string literal, names included, is scanned as its decoded text and
  // a literal that changes is re-encoded. Every other byte is kept.
  std::optional<std::string> redact_json(std::string_view json, RedactionSummary& summary,
                                         PlaceholderTable* numbered = nullptr) const;
  // A decoded string whose text is JSON text (function-call arguments), scanned whole as a
  // chat tool call's arguments are: a numbered placeholder records its secret with the JSON
  // escapes resolved. The result is a text to be encoded as a JSON string again.
  std::optional<std::string> redact_arguments(std::string_view arguments, RedactionSummary& summary,
                                              PlaceholderTable* numbered = nullptr) const;

  const SecretScanner& scanner() const { return scanner_; }

 private:
  explicit Redactor(SecretScanner scanner) : scanner_(std::move(scanner)) {}
  SecretScanner scanner_;
};

}  // namespace quillfen::redaction
