/*
 * Splits an inline image URL into views and joins such parts back into a URL. Parsing only cuts
 * the text up and leaves the payload undecoded, so the source string must outlive the result.
 * Parameters keep their leading semicolon, which lets the joining function append them directly.
 */
#include "images/data_url.hpp"

#include <algorithm>
#include <cctype>

namespace quillfen::images {
namespace {

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::optional<DataUrl> parse_image_data_url(std::string_view url) {
  if (!starts_with_icase(url, "data:")) return std::nullopt;
  const std::string_view rest = url.substr(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  constexpr std::string_view marker = ";base64";
  if (header.size() < marker.size() ||
      !starts_with_icase(header.substr(header.size() - marker.size()), marker)) {
    return std::nullopt;
  }
  header.remove_suffix(marker.size());
  const std::size_t semicolon = header.find(';');
  DataUrl out;
  // With "image/png;a=b;base64,QQ==" after the scheme, the header is now "image/png;a=b", giving
  // "image/png" and ";a=b". Without a semicolon, find returns npos and substr takes the whole
  // header.
  out.media_type = header.substr(0, semicolon);
  out.parameters = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon);
  out.payload = rest.substr(comma + 1);
  if (!starts_with_icase(out.media_type, "image/")) return std::nullopt;
  return out;
}

std::string make_data_url(std::string_view media_type, std::string_view parameters,
                          std::string_view payload) {
  std::string out;
  // 5 and 8 are the lengths of "data:" and ";base64,", so the appends need no reallocation.
  out.reserve(5 + media_type.size() + parameters.size() + 8 + payload.size());
  out.append("data:").append(media_type).append(parameters).append(";base64,").append(payload);
  return out;
}

}  // namespace quillfen::images
