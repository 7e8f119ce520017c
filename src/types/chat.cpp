/*
 * Gives a message's content one plain-text reading, whichever of its three forms it holds, and
 * finds the latest user message. The text queries build on text_content(), which copies only the
 * text parts.
 */
#include "types/chat.hpp"

namespace quillfen::types {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Developer: return "developer";
    case MessageRole::Function: return "function";
  }
  return "user";
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  std::string out;
  if (is_none()) return out;
  bool first = true;
  for (const auto& part : parts()) {
    // Other kinds of part leave no separator behind: "a", an image and "b" give "a\nb".
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (!first) out.push_back('\n');
      out += t->text;
      first = false;
    }
  }
  return out;
}

std::string_view MessageContent::text_view(std::string& storage) const {
  if (is_text()) return text();
  storage = text_content();
  return storage;
}

bool MessageContent::contains(std::string_view needle) const {
  std::string storage;
  return text_view(storage).find(needle) != std::string_view::npos;
}

bool MessageContent::is_empty() const {
  if (is_text()) return text().empty();
  // is_none() is tested first, since parts() throws when the content is not a list.
  return is_none() || parts().empty();
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The pointer refers into the caller's vector and dangles once that reallocates.
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

}  // namespace quillfen::types
