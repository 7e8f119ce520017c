#include "types/chat.hpp"

namespace quillfen::types {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  std::string out;
  bool first = true;
  for (const auto& part : parts()) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (!first) out.push_back('\n');
      out += t->text;
      first = false;
    }
  }
  return out;
}

bool MessageContent::contains(std::string_view needle) const {
  if (is_text()) return text().find(needle) != std::string::npos;
  return text_content().find(needle) != std::string::npos;
}

bool MessageContent::is_empty() const { return is_text() ? text().empty() : parts().empty(); }

}  // namespace quillfen::types
