/*
 * Turns the raw bytes of an HTTP body into UTF-8 text fit for a log line or an error message.
 * body_text() takes the charset from the content-type header, converts through ICU by way of
 * UTF-16, and falls back to utf8_lossy() when ICU does not know the name or reports a failure. No
 * conversion failure reaches the caller as an error; the result is then text with replacement
 * characters.
 */
#include "llm/llm_http.hpp"

#include <cstdint>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace quillfen::llm {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The charset parameter of a content-type value, lower-cased and unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = lower_ascii(content_type);
  std::size_t pos = 0;
  // Starts at the first semicolon, so the media type itself is never taken for a parameter. From
  // text/plain; Charset="ISO-8859-1" the result is iso-8859-1.
  while ((pos = lowered.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t begin = lowered.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    if (lowered.compare(begin, 8, "charset=") != 0) continue;
    begin += 8;
    std::size_t end = lowered.find(';', begin);
    std::string value = lowered.substr(begin, end == std::string::npos ? end : end - begin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past what it read, at least one byte even when that is malformed, so the
    // loop ends; a negative c marks a malformed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

std::string body_text(std::string_view body, const http::Headers& headers) {
  const auto content_type = http::find_header(headers, "content-type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status),
                                                               &ucnv_close);
  // The size limit keeps the int32_t lengths ICU takes in range: with one unit per byte, 536870911
  // bytes need 1610612734 bytes of output below.
  if (U_FAILURE(status) || body.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return utf8_lossy(body);
  }
  // Through UTF-16; the first guess of one unit per byte fits nearly every charset, and the
  // converter reports the size needed when it does not.
  std::u16string units(body.size() + 1, u'\0');
  int32_t unit_count =
      ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                    static_cast<int32_t>(body.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.assign(static_cast<std::size_t>(unit_count) + 1, u'\0');
    // ICU calls return at once when status already holds a failure, so it must be cleared before
    // the second try.
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    unit_count = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                               body.data(), static_cast<int32_t>(body.size()), &status);
  }
  if (U_FAILURE(status)) return utf8_lossy(body);
  // One UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair four for its two
  // units, so this holds any result; 2 units give 7 bytes, the last for the terminator.
  std::string out(static_cast<std::size_t>(unit_count) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(),
                     unit_count, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(body);
  out.resize(static_cast<std::size_t>(written));
  return out;
}


}  // namespace quillfen::llm
