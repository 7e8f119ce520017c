// Intent, Route and IntentClassification: what a chat request asks for, how sure the
// classifier is, and where the request is answered. Produced by the classifiers (intent/),
// acted upon by the pipeline and the non-streaming path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::types {

enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

// "SHELL", "SIMPLE_CODE", ... "UNKNOWN".
std::string_view to_string(Intent intent);

// Full Unicode upper-casing, then an exact match with the names ("SIMPLECODE" is accepted for
// SIMPLE_CODE). Anything else is Unknown. Never fails.
Intent intent_from_str(std::string_view text);

enum class Route : unsigned char { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view to_string(Route route);
// "LOCAL_ONLY", ... as used inside the routing log lines.
std::string_view upper_name(Route route);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

}  // namespace quillfen::types
