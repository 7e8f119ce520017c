// A real HTTP client for tests (libcurl): HTTP/1.1 or HTTP/2 with prior knowledge, whole or
// streamed bodies, with the response headers as received.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::test {

struct HttpResult {
  long status = 0;
  long http_version = 0;  // 11 or 2 (CURL_HTTP_VERSION_* mapped to 11/2)
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  std::string error;  // curl's error text when the transfer failed (body may be partial)

  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return error.empty(); }
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool http2 = false;  // HTTP/2 with prior knowledge (cleartext)
  long timeout_ms = 30000;
  // Called for every piece of body as it arrives; return false to abort the transfer.
  std::function<bool(std::string_view)> on_data;
};

HttpResult http_request(const std::string& url, const RequestOptions& options = {});

// POST with content-type application/json.
HttpResult post_json(const std::string& url, const std::string& body,
                     std::vector<std::string> headers = {}, bool http2 = false);

}  // namespace quillfen::test
