/*
 * Parts gather in arrival order, and take() then joins them into one string or moves the list out,
 * depending on the image flag.
 */
#include "types/chat_content_builder.hpp"

#include <utility>

namespace quillfen::types {

void ChatContentBuilder::add_text(std::string_view text) {
  parts_.push_back(TextPart{std::string(text)});
}

void ChatContentBuilder::add_image(ImageUrl image) {
  has_image_ = true;
  ImageUrlPart part;
  part.image_url = std::move(image);
  parts_.push_back(std::move(part));
}

MessageContent ChatContentBuilder::take() {
  std::vector<ContentPart> parts = std::exchange(parts_, {});
  const bool has_image = std::exchange(has_image_, false);
  if (parts.empty()) return MessageContent::none();
  // Past this return only add_text() has filled the list, so std::get<TextPart> cannot throw.
  if (has_image) return MessageContent(std::move(parts));
  std::string text;
  // Empty texts still get their separator: "a", "", "b" gives "a\n\nb".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text += std::get<TextPart>(parts[i]).text;
  }
  return MessageContent(std::move(text));
}

}  // namespace quillfen::types
