/*
 * Supplies case-blind header lookup and ready-made buffered responses; the builders pass the body
 * through as already serialised text.
 */
#include "http/message.hpp"

#include <boost/beast/core/string.hpp>

namespace quillfen::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The view borrows from headers and dangles once that entry changes or goes away.
    if (boost::beast::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/v1/chat?x=1" gives "/v1/chat"; the view points into target, so it must not outlive the
  // request.
  return q == std::string_view::npos ? t : t.substr(0, q);
}

Response Response::json(unsigned status, std::string body) {
  return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::empty(unsigned status) { return Response{status, {}, std::string()}; }

Response Response::from_error(const Error& error) {
  return json(error.http_status(), error.to_http_body());
}

}  // namespace quillfen::http
