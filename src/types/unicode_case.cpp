/*
 * Changes the case of UTF-8 text through one helper that takes the ICU mapping function as a
 * parameter, and lower-cases message content by rebuilding it part by part. An ICU failure is not
 * reported: the helper hands back the input unchanged.
 */
#include "types/unicode_case.hpp"

#include <memory>

#include <unicode/ucasemap.h>

namespace quillfen::types {
namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Mapping can lengthen text: forty "İ" are 80 bytes, lower-case to 120 and overflow this 96-byte
  // buffer, so the second pass runs with 120.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls return at once on a failed status, so the overflow must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                   static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // An exact fit leaves no room for a terminating NUL; ICU flags that as a warning, which passes
    // here.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper_unicode(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

MessageContent to_lower_content(const MessageContent& content) {
  if (content.is_text()) return MessageContent(to_lower_unicode(content.text()));
  if (content.is_none()) return content;
  std::vector<ContentPart> parts;
  parts.reserve(content.parts().size());
  for (const auto& part : content.parts()) {
    // Part order is kept.
    if (const auto* t = std::get_if<TextPart>(&part)) {
      parts.push_back(TextPart{to_lower_unicode(t->text)});
    } else {
      parts.push_back(part);
    }
  }
  return MessageContent(std::move(parts));
}

}  // namespace quillfen::types
