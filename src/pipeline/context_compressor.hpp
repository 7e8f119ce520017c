// ContextCompressor: the pipeline's context compression stage. It shortens the bulky,
// structured blocks of the messages forwarded on the remote routes (listings, pasted files,
// diffs, repeated log lines) behind marker lines and never touches prose, so the question a
// user asks after a long paste always reaches the model. Which roles are compressed, and how
// far, comes from the text-compression section. Used by Pipeline::compress_context.
//
// Immutable after construction: shared by all requests without locks.
#pragma once

#include <string_view>
#include <vector>

#include "compression/text_compressor.hpp"
#include "config/config.hpp"
#include "types/chat.hpp"

namespace quillfen::pipeline {

class ContextCompressor {
 public:
  explicit ContextCompressor(const config::TextCompressionConfig& config);

  // Whether messages of this role are compressed: never when compression is off, never for
  // system, developer, assistant and legacy function messages.
  bool compresses(types::MessageRole role) const;

  // One text with the line references found in it (see compression::compress_text).
  compression::CompressionResult compress(std::string_view text) const;

  // One text, pointing at lines with the references of its whole message (all its parts).
  compression::CompressionResult compress(
      std::string_view text, const std::vector<compression::LineReference>& references) const;

  const compression::Settings& settings() const { return settings_; }

 private:
  compression::Settings settings_;
  bool enabled_ = true;
  bool user_ = true;
  bool tool_ = false;
};

}  // namespace quillfen::pipeline
