/*
 * Converts Intent and Route values to their fixed spellings, and reads an Intent back from text.
 * The returned views point at string literals, so they stay valid for the whole run.
 */
#include "types/intent.hpp"

#include <array>

#include "types/unicode_case.hpp"

namespace quillfen::types {

std::string_view to_string(Intent intent) {
  switch (intent) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

Intent intent_from_str(std::string_view text) {
  struct Name {
    std::string_view text;
    Intent intent;
  };
  static constexpr std::array<Name, 9> names = {{
      {"SHELL", Intent::Shell},
      {"SIMPLE_CODE", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"DEBUG", Intent::Debug},
      {"ARCHITECTURE", Intent::Architecture},
      {"EXPLORATION", Intent::Exploration},
      {"REVIEW", Intent::Review},
      {"META", Intent::Meta},
      {"VISION", Intent::Vision},
  }};
  // Upper-casing once lets "debug" and "Debug" both match "DEBUG". Nothing is trimmed, so " debug"
  // with its leading space ends as Unknown.
  const std::string upper = to_upper_unicode(text);
  for (const auto& n : names) {
    if (upper == n.text) return n.intent;
  }
  return Intent::Unknown;
}

std::string_view to_string(Route route) {
  switch (route) {
    case Route::LocalOnly: return "local_only";
    case Route::LocalThenRemote: return "local_then_remote";
    case Route::RemoteOnly: return "remote_only";
    case Route::Cached: return "cached";
  }
  // A value outside the enumerators reads as remote_only, here and in `upper_name`.
  return "remote_only";
}

std::string_view upper_name(Route route) {
  switch (route) {
    case Route::LocalOnly: return "LOCAL_ONLY";
    case Route::LocalThenRemote: return "LOCAL_THEN_REMOTE";
    case Route::RemoteOnly: return "REMOTE_ONLY";
    case Route::Cached: return "CACHED";
  }
  return "REMOTE_ONLY";
}

}  // namespace quillfen::types
