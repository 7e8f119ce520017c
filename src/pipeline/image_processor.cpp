/*
 * Sorts images into dropped and passed on by comparing the lower-cased path with the configured
 * directories, a fixed word list and two file endings.
 */
#include "pipeline/image_processor.hpp"

#include <array>
#include <string>

#include "types/unicode_case.hpp"

namespace quillfen::pipeline {
namespace {

// Matched as substrings anywhere in the path, directories included: "/docs/catalogo.png" counts as
// decorative because it contains "logo".
constexpr std::array<std::string_view, 11> decorative_words = {
    "logo",   "icon", "favicon",    "avatar",    "badge",     "button",
    "banner", "hero", "background", "wallpaper", "decoration"};

constexpr std::string_view dropped_reason = "Decorative image (logo/icon/favicon)";
constexpr std::string_view passed_reason = "Image passed relevance check, using compressed format";

// Needs the separator on both sides: "assets" is found in "/app/assets/a.png", but not in
// "/app/myassets/a.png" or at the very start of "assets/a.png".
bool contains_between(std::string_view path, char separator, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle.push_back(separator);
  needle.append(name);
  needle.push_back(separator);
  return path.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check must come first. For a shorter text the subtraction would wrap around and
  // substr() would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view lowered_path) const {
  // Entries are used exactly as configured; paths arrive lower-cased, so an entry with capitals
  // never matches.
  for (const auto& dir : config_.ignored_directories) {
    if (contains_between(lowered_path, '/', dir) || contains_between(lowered_path, '\\', dir)) {
      return true;
    }
  }
  for (std::string_view word : decorative_words) {
    if (lowered_path.find(word) != std::string_view::npos) return true;
  }
  return ends_with(lowered_path, ".ico") || ends_with(lowered_path, ".svg");
}

types::ImageProcessingResult ImageProcessor::process(const types::ImageInput& image) const {
  // The lower-cased copy serves the test alone; both results carry the path as given.
  const bool decorative = is_decorative_path(types::to_lower_unicode(image.path));
  if (decorative && config_.drop_decorative) {
    return {image.path,   std::string(dropped_reason),      std::nullopt, std::nullopt,
            std::nullopt, types::ImageTransmission::Dropped};
  }
  // The results are filled by position. Only this one sets the output path, so a dropped image has
  // none.
  return {image.path, std::string(passed_reason),          std::nullopt, std::nullopt,
          image.path, types::ImageTransmission::Compressed};
}

}  // namespace quillfen::pipeline
