// The image formats the pipeline knows, recognised by their first bytes (never by what the
// client declared, which may be wrong), their media types, and the `allowed-extensions`
// setting read as a set of media types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillfen::images {

enum class ImageFormat { Jpeg, Png, Gif, Webp, Bmp, Unknown };

ImageFormat sniff_format(std::string_view bytes);

// "image/jpeg", "image/png", ...; empty for Unknown.
std::string_view media_type(ImageFormat format);

// The media types that `allowed-extensions` names: ".jpg" and ".jpeg" mean image/jpeg, ".bmp"
// also admits image/x-ms-bmp; any other ".ext" means image/ext. Lower case.
std::vector<std::string> allowed_media_types(const std::vector<std::string>& extensions);

// Whether `declared` (case-insensitive, parameters after ';' ignored) is one of `allowed`.
bool is_allowed_media_type(std::string_view declared, const std::vector<std::string>& allowed);

}  // namespace quillfen::images
