/*
 * Settles at construction which roles are compressed and with what limits, then passes texts to
 * compression::compress_text; compress() checks neither the switch nor the role, so callers must
 * ask compresses() first.
 */
#include "pipeline/context_compressor.hpp"

#include <algorithm>

namespace quillfen::pipeline {
namespace {

// An exact comparison, so a configured "User" does not match "user".
bool lists(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace

// Only "user" and "tool" are looked up, so another role in the list has no effect. The settings
// are filled by position and must follow the field order of compression::Settings.
ContextCompressor::ContextCompressor(const config::TextCompressionConfig& config)
    : settings_{config.max_files_in_listing, config.max_lines_per_file, config.max_diff_hunks,
                config.include_file_sizes, config.include_timestamps},
      enabled_(config.enabled),
      user_(lists(config.roles, "user")),
      tool_(lists(config.roles, "tool")) {}

bool ContextCompressor::compresses(types::MessageRole role) const {
  if (!enabled_) return false;
  switch (role) {
    case types::MessageRole::User:
      return user_;
    case types::MessageRole::Tool:
      return tool_;
    case types::MessageRole::System:
    case types::MessageRole::Developer:  // the system prompt of current models
    case types::MessageRole::Assistant:
    case types::MessageRole::Function:   // legacy function results go out as written
      return false;
  }
  // Reached only by a value outside the listed roles, which is then left uncompressed.
  return false;
}

compression::CompressionResult ContextCompressor::compress(std::string_view text) const {
  return compression::compress_text(text, settings_);
}

compression::CompressionResult ContextCompressor::compress(
    std::string_view text, const std::vector<compression::LineReference>& references) const {
  return compression::compress_text(text, settings_, references);
}

}  // namespace quillfen::pipeline
