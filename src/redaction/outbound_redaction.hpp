// The redaction an outbound client applies to the chat requests it sends: the upstream path
// always (unless redaction is off), the local LLM's two clients when the server decided so
// (local_llm_policy.hpp). Each redacted request's summary goes to the sink the server gave,
// which logs it and counts it in the metrics. Copies share the Redactor; read-only after
// construction, so one value serves concurrent requests when its sink is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redaction/placeholder_table.hpp"
#include "redaction/redaction_summary.hpp"
#include "types/chat.hpp"

namespace quillfen::redaction {

class Redactor;

using SummarySink = std::function<void(const RedactionSummary&)>;

class OutboundRedaction {
 public:
  // Redacts nothing: requests are encoded as they are.
  OutboundRedaction() = default;
  // `redactor` may be null (nothing redacted); `sink` is called once per request that had
  // secrets, before its body is returned.
  OutboundRedaction(std::shared_ptr<const Redactor> redactor, SummarySink sink)
      : redactor_(std::move(redactor)), sink_(std::move(sink)) {}

  bool active() const { return redactor_ != nullptr; }

  // The request's JSON body (types::encode_chat_request), its secrets replaced first; with
  // `numbered`, by numbered placeholders recorded there (redaction.restore).
  std::string encode(const types::ChatCompletionRequest& request,
                     PlaceholderTable* numbered = nullptr) const;

  // For requests forwarded as the client's bytes, one value at a time: Redactor::redact_text,
  // Redactor::redact_json and Redactor::redact_arguments, or nullopt when redaction is
  // inactive. The caller gathers one
  // request's findings in `summary` and hands it to report() once.
  std::optional<std::string> redact_text(std::string_view text, RedactionSummary& summary,
                                         PlaceholderTable* numbered = nullptr) const;
  std::optional<std::string> redact_json(std::string_view json, RedactionSummary& summary,
                                         PlaceholderTable* numbered = nullptr) const;
  std::optional<std::string> redact_arguments(std::string_view arguments, RedactionSummary& summary,
                                              PlaceholderTable* numbered = nullptr) const;

  // Gives one request's summary to the sink, when it counts any secret.
  void report(const RedactionSummary& summary) const;

 private:
  std::shared_ptr<const Redactor> redactor_;
  SummarySink sink_;
};

}  // namespace quillfen::redaction
