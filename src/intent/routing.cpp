// The routing decision of IntentClassifier: a pure function of the classification and the
// routing settings, kept apart from the model call it has nothing to do with.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "intent/intent_classifier.hpp"
#include "logging/logging.hpp"

namespace quillfen::intent {
namespace {

using types::Intent;
using types::Route;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters compared case-blind, every other byte exactly: "shell" names SHELL, " SHELL" nothing.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& entry : list) {
    if (ascii_iequals(entry, name)) return true;
  }
  return false;
}

// Shortest decimal that reads back as the same f32, never in exponent form: 0.75, 2,
// 0.0000001; inf and NaN spelled out.
std::string format_confidence(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];  // the longest fixed form of an f32 (the smallest subnormal) is 48 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen with the buffer above
  return std::string(buf, end);
}

}  // namespace

Route IntentClassifier::make_routing_decision(
    const types::IntentClassification& classification) const {
  static spdlog::logger& log = logging::logger(logging::target_intent);
  const std::string_view name = types::to_string(classification.intent);

  if (listed(routing_.local_only_intents, name)) {
    log.debug("Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(routing_.remote_only_intents, name)) {
    log.debug("Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }

  // Written as "not at least" so that a NaN on either side counts as unconfident.
  if (!(classification.confidence >= routing_.confidence_threshold)) {
    const std::string confidence = format_confidence(classification.confidence);
    if (routing_.uncertain_fallback_to_remote) {
      log.debug("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, confidence);
      return Route::RemoteOnly;
    }
    log.debug("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, confidence);
    return Route::LocalThenRemote;
  }

  switch (classification.intent) {
    case Intent::Shell:
    case Intent::Meta:
      log.debug("Routing: {} -> LOCAL_ONLY (high confidence)", name);
      return Route::LocalOnly;
    case Intent::SimpleCode:
    case Intent::Debug:
    case Intent::Review:
    case Intent::Vision:
      log.debug("Routing: {} -> LOCAL_THEN_REMOTE", name);
      return Route::LocalThenRemote;
    case Intent::Architecture:
    case Intent::Exploration:
      log.debug("Routing: {} -> REMOTE_ONLY", name);
      return Route::RemoteOnly;
    case Intent::Unknown:
      break;
  }
  if (routing_.uncertain_fallback_to_remote) {
    log.debug("Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
    return Route::RemoteOnly;
  }
  log.debug("Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
  return Route::LocalThenRemote;
}

}  // namespace quillfen::intent
