// A base64 data URL as clients put images inline (chat `image_url.url`, Responses
// `input_image.image_url`): "data:<media type>[;<parameter>...];base64,<payload>". Only this
// form is an inline image; a remote URL or any other data URL is forwarded as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::images {

struct DataUrl {
  std::string_view media_type;  // as written, e.g. "image/png"
  std::string_view parameters;  // what sits between the media type and ";base64," (may be empty)
  std::string_view payload;     // the base64 text
};

// The parts of `url` when it is a base64 data URL whose media type starts with "image/"
// (case-insensitive); views into `url`.
std::optional<DataUrl> parse_image_data_url(std::string_view url);

// "data:<media_type><parameters>;base64,<payload>".
std::string make_data_url(std::string_view media_type, std::string_view parameters,
                          std::string_view payload);

}  // namespace quillfen::images
