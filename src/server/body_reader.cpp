/*
 * Turns an HTTP request into a decoded chat request or a ready error answer, through three gates
 * of which the first to fail decides the status: the content type (415), the body read (413 when
 * too large, else 400) and the decoding (400 for broken syntax, 422 for other decode errors). The
 * helpers compare media types without regard to case.
 */
#include "server/body_reader.hpp"

#include <algorithm>
#include <cctype>

#include "types/chat_codec.hpp"

namespace quillfen::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // can hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  // The size check comes first because the subtraction would wrap for a shorter s.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr takes the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  // More than five characters, so that "problem+json" passes but a bare "+json" does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && ends_with_icase(subtype, "+json"));
}

boost::asio::awaitable<Result<types::ChatCompletionRequest, http::Response>> read_chat_request(
    http::Request& request, std::size_t limit_bytes) {
  auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return fail(http::Response::text(
        415, "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await request.body->read_all(limit_bytes);
  if (!body) {
    const bool too_large = body.error().kind == http::BodyReadError::Kind::TooLarge;
    co_return fail(http::Response::text(too_large ? 413 : 400, "Failed to buffer the request body: " +
                                                                   body.error().message));
  }
  auto decoded = types::decode_chat_request(*body);
  if (!decoded) {
    if (decoded.error().kind == types::DecodeError::Kind::Syntax) {
      co_return fail(http::Response::text(
          400, "Failed to parse the request body as JSON: " + decoded.error().message));
    }
    co_return fail(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + decoded.error().message));
  }
  co_return std::move(*decoded);
}

}  // namespace quillfen::server
