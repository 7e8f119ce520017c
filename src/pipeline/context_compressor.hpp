// ContextCompressor: cuts a user message's text to a fixed number of lines behind a marker
// line saying how much was cut, so that long pastes do not leave the machine whole. Used by
// the pipeline on the remote routes only.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quillfen::pipeline {

class ContextCompressor {
 public:
  explicit ContextCompressor(config::TextCompressionConfig config) : config_(std::move(config)) {}

  // A text of at most max-files-in-listing lines comes back byte for byte. A longer one becomes
  // "[Output truncated: N lines -> showing first L]\n" followed by its first L lines, each
  // ended by "\n". Lines end at "\n" or "\r\n"; a final line ending starts no further line.
  std::string compress(std::string_view text) const;

  // True when compress would return the text unchanged. Stops scanning after limit + 1 lines.
  bool fits(std::string_view text) const;

  std::uint64_t line_limit() const { return config_.max_files_in_listing; }

 private:
  config::TextCompressionConfig config_;
};

}  // namespace quillfen::pipeline
