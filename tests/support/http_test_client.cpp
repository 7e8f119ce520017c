/*
 * Runs one blocking libcurl transfer per call and gathers the outcome in an HttpResult.
 * http_request() keeps a Transfer on its stack and hands its address to both curl callbacks, which
 * fill headers and body while curl_easy_perform() runs; status and version are read afterwards. A
 * failed transfer is reported through the error text, beside whatever had arrived by then.
 */
#include "support/http_test_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quillfen::test {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResult* result;
  const RequestOptions* options;
  bool aborted = false;
};

// Returning a count other than n makes curl end the transfer with a write error, which is how
// on_data aborts. The refused piece is already in the body by then.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view piece(data, n);
  t->result->body.append(piece);
  if (t->options->on_data && !t->options->on_data(piece)) {
    t->aborted = true;
    return 0;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->result->headers.clear();  // a new response head (after 100 Continue, say)
    return n;
  }
  // The blank line ending a head has no colon and is skipped. Splitting at the first colon keeps
  // later ones in the value: "X-A: b:c" gives "x-a" and "b:c".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->result->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

}  // namespace

// Returns the first match in arrival order, so later repeats are found only through headers. Sizes
// are compared first because std::equal would otherwise read past a shorter name.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

HttpResult http_request(const std::string& url, const RequestOptions& options) {
  init_curl_once();
  HttpResult result;
  Transfer transfer{&result, &options};
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
  // HEAD response does not carry.
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (options.body) {
    // curl keeps this pointer without copying, so the options must outlive the transfer. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) result.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // Anything but HTTP/2 is reported as 11, including a transfer that failed before any response.
  result.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 11;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult post_json(const std::string& url, const std::string& body,
                     std::vector<std::string> headers, bool http2) {
  RequestOptions options;
  options.method = "POST";
  options.body = body;
  options.http2 = http2;
  // Placed ahead of the caller's headers; a Content-Type among those does not replace it.
  headers.insert(headers.begin(), "Content-Type: application/json");
  options.headers = std::move(headers);
  return http_request(url, options);
}

}  // namespace quillfen::test
