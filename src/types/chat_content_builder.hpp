// ChatContentBuilder: puts a chat message's content together from the texts and images of
// another protocol's message, in their order. Shared by the adapters that turn Messages and
// Responses requests into chat requests for a local LLM, so that both give a local model the
// same form: plain text whenever there is no image, since that is what every chat server
// reads, and a list of text and image_url parts only when an image needs one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace quillfen::types {

class ChatContentBuilder {
 public:
  void add_text(std::string_view text);
  void add_image(ImageUrl image);

  // Nothing was added since the last take().
  bool empty() const { return parts_.empty(); }

  // The content: the texts joined by "\n" when there is no image, else the parts in order; no
  // content at all when nothing was added. Leaves the builder empty.
  MessageContent take();

 private:
  std::vector<ContentPart> parts_;
  bool has_image_ = false;
};

}  // namespace quillfen::types
