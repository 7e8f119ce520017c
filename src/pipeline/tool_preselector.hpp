// ToolPreSelector: proposes shell commands (a directory listing, a file count) whose output
// would help answer a shell-like request locally. The proposals are only counted by the
// server; nothing in this system ever runs them.
#pragma once

#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::pipeline {

class ToolPreSelector {
 public:
  explicit ToolPreSelector(config::ToolExecutionConfig config) : config_(std::move(config)) {}

  // Empty unless tool execution is enabled and the intent is SHELL, or SIMPLE_CODE with a
  // confidence strictly above 0.8. Read-only; safe to call concurrently.
  std::vector<types::LocalCommand> select(const types::IntentClassification& classification,
                                          const std::vector<types::ChatMessage>& messages) const;

  // Keyword rules on the lower-cased last user message: at most one listing ("ls -la src" or
  // "ls -la tests") followed by at most one file count ("find . -type f").
  static std::vector<types::LocalCommand> extract_commands(
      const std::vector<types::ChatMessage>& messages);

 private:
  config::ToolExecutionConfig config_;
};

}  // namespace quillfen::pipeline
