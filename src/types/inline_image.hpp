// Where an inline image sits in a body forwarded as the client's bytes, for the image
// pipeline: the string holding its base64 (a Messages image source's `data`) or its data URL
// (a Responses input_image's `image_url`), and the string naming its media type when that is
// a member of its own (a Messages source's `media_type`). Found by the protocol readers,
// rewritten by the server's image step.
#pragma once

#include <optional>

#include "types/json_span_walker.hpp"

namespace quillfen::types {

struct InlineImage {
  JsonSpan data;                       // the JSON string literal, quotes included
  std::optional<JsonSpan> media_type;  // the JSON string literal, quotes included
  bool data_url = false;               // `data` holds a data URL rather than bare base64
};

}  // namespace quillfen::types
