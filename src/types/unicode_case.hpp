// Full Unicode case mapping (ICU, root locale), used by the classifiers, the command
// pre-selector and the image stage before their substring tests.
#pragma once

#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace quillfen::types {

std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);

// A copy of the content with every text lower-cased; image parts copied unchanged.
MessageContent to_lower_content(const MessageContent& content);

}  // namespace quillfen::types
