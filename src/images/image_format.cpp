/*
 * Identifies image data by its leading bytes and handles media type names. Configured extensions
 * are first turned into a list of lower-case types, and declared types are then normalised the
 * same way and looked up in it. Detection and the allow list are independent of each other. The
 * functions keep no state between calls.
 */
#include "images/image_format.hpp"

#include <algorithm>
#include <cctype>

namespace quillfen::images {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each length test comes first, so short or empty input falls through to Unknown.
ImageFormat sniff_format(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::Jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return ImageFormat::Png;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return ImageFormat::Gif;
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return ImageFormat::Webp;
  }
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

// The result views a string literal, so it stays valid indefinitely.
std::string_view media_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Png:
      return "image/png";
    case ImageFormat::Gif:
      return "image/gif";
    case ImageFormat::Webp:
      return "image/webp";
    case ImageFormat::Bmp:
      return "image/bmp";
    case ImageFormat::Unknown:
      break;
  }
  return {};
}

std::vector<std::string> allowed_media_types(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  // Keeps first-seen order without repeats: ".JPG", "jpeg", ".bmp" gives image/jpeg, image/bmp,
  // image/x-ms-bmp.
  auto add = [&](std::string type) {
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
  };
  for (const std::string& extension : extensions) {
    std::string ext = lowered(extension);
    // Drops one leading dot; a lone "." or an empty entry is then skipped.
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) continue;
    if (ext == "jpg" || ext == "jpeg") {
      add("image/jpeg");
    } else if (ext == "bmp") {
      add("image/bmp");
      add("image/x-ms-bmp");
    } else {
      add("image/" + ext);
    }
  }
  return out;
}

bool is_allowed_media_type(std::string_view declared, const std::vector<std::string>& allowed) {
  // " Image/PNG ; q=1" becomes "image/png". With no semicolon, npos makes substr keep everything.
  // The list is compared exactly, so its entries must already be lower case.
  const std::string type = lowered(trimmed(declared.substr(0, declared.find(';'))));
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

}  // namespace quillfen::images
