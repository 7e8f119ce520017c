// The /dashboard page and its assets as the real binary serves them: the embedded bytes are
// exactly the source files, every asset the page names exists with its content type, every
// answer carries the same-origin content security policy, and the page follows the privacy
// rules of the history API (loopback Host only, no CORS for unlisted origins). What the page
// does in a browser is tested in tests/e2e/dashboard.test.mjs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"

namespace quillfen::test {
namespace {

// One server process is started for the whole suite and shared by the tests through a static
// pointer. They only read from it, so their order does not matter. Requests go through the helper
// or are built by hand when the method or protocol differs, and the bodies are compared with the
// files in the source tree. The policy check is a separate function that both the GET and the HEAD
// tests use.
class Dashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new QuillfenServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
    RequestOptions options;
    options.headers = std::move(headers);
    return http_request(server_->url(path), options);
  }
  static QuillfenServer* server_;
};
QuillfenServer* Dashboard::server_ = nullptr;

// Binary mode keeps the line endings as they are, so the comparison with the served bytes is exact
// on any platform. A missing file is reported and yields an empty string.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(QUILLFEN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fatal check for a missing header leaves only this function, and the calling test goes on
// with its next step. It is needed because the lines after it dereference the value.
void expect_same_origin_policy(const HttpResult& r, const std::string& path) {
  SCOPED_TRACE(path);
  const auto csp = r.header("content-security-policy");
  ASSERT_TRUE(csp.has_value());
  EXPECT_NE(csp->find("default-src 'self'"), std::string::npos) << *csp;
  EXPECT_NE(csp->find("script-src 'self'"), std::string::npos) << *csp;
  EXPECT_NE(csp->find("style-src 'self'"), std::string::npos) << *csp;
  EXPECT_EQ(csp->find("unsafe-inline"), std::string::npos) << *csp;
  // Searching for "http" finds both http: and https: sources, so an absolute origin of either kind
  // fails.
  EXPECT_EQ(csp->find("http"), std::string::npos) << "no other origin is named: " << *csp;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

TEST_F(Dashboard, PageAndAssetsAreTheEmbeddedSourceFiles) {
  struct Case {
    std::string path;
    std::string source;  // under the repository root; empty for files from npm
    std::string content_type;
    std::string cache_control;
  };
  // The page answers with and without the final slash and must not be stored. The assets may be
  // stored but have to be revalidated before use.
  const std::vector<Case> cases = {
      {"/dashboard", "src/dashboard/page/index.html", "text/html; charset=utf-8", "no-store"},
      {"/dashboard/", "src/dashboard/page/index.html", "text/html; charset=utf-8", "no-store"},
      {"/dashboard/assets/dashboard.js", "src/dashboard/page/dashboard.js",
       "text/javascript; charset=utf-8", "no-cache"},
      {"/dashboard/assets/dashboard.css", "src/dashboard/page/dashboard.css",
       "text/css; charset=utf-8", "no-cache"},
      {"/dashboard/assets/favicon.svg", "src/dashboard/page/favicon.svg", "image/svg+xml",
       "no-cache"},
      {"/dashboard/assets/uPlot.iife.min.js", "", "text/javascript; charset=utf-8", "no-cache"},
      {"/dashboard/assets/uPlot.min.css", "", "text/css; charset=utf-8", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResult r = get(c.path);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("cache-control"), c.cache_control);
    // Files from npm have no copy in the source tree to compare with, so only a minimum size is
    // required of them.
    if (!c.source.empty()) {
      EXPECT_EQ(r.body, source_file(c.source));
    } else {
      EXPECT_GT(r.body.size(), 1000u) << "the npm build of uPlot is embedded whole";
    }
    expect_same_origin_policy(r, c.path);
  }
  EXPECT_NE(get("/dashboard/assets/uPlot.iife.min.js").body.find("uPlot"), std::string::npos);
}

TEST_F(Dashboard, EveryAssetThePageNamesIsServedAndNoOtherHostIsNamed) {
  const std::string page = get("/dashboard").body;
  // The custom delimiter is needed because the pattern itself contains `)"`, which would end a
  // plain raw string.
  const std::regex reference(R"re((?:src|href)="([^"]*)")re");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it) {
    named.insert((*it)[1].str());
  }
  // A pattern that matched nothing would let the loop below pass without checking anything. The
  // minimum equals the five assets in the table above.
  ASSERT_GE(named.size(), 5u) << page;
  for (const std::string& target : named) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(target.starts_with("/dashboard/assets/")) << "an asset of this origin";
    EXPECT_EQ(get(target).status, 200);
  }
  // Nothing inline for the policy to refuse.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

TEST_F(Dashboard, HeadGetsThePageHeadersWithoutItsBody) {
  RequestOptions head;
  head.method = "HEAD";
  const HttpResult r = http_request(server_->url("/dashboard"), head);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // HEAD must announce the length that a GET would deliver, although no body follows.
  EXPECT_EQ(r.header("content-length"),
            std::to_string(source_file("src/dashboard/page/index.html").size()));
  expect_same_origin_policy(r, "HEAD /dashboard");
}

TEST_F(Dashboard, UnknownPathsAndOtherMethodsAreRefused) {
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  // The encoded dots spell `..`, so decoding and resolving that path would lead to the existing
  // dashboard.js. It must be a 404 all the same. Known paths with a wrong method give 405 instead.
  const std::vector<Case> cases = {
      {"GET", "/dashboard/assets/missing.js", 404},
      {"GET", "/dashboard/assets/", 404},
      {"GET", "/dashboard/assets/index.html", 404},  // the page has one address
      {"GET", "/dashboard/assets/%2e%2e/assets/dashboard.js", 404},
      {"GET", "/dashboard/assets/dashboard.js/", 404},
      {"GET", "/dashboard/other", 404},
      {"GET", "/dashboardx", 404},
      {"POST", "/dashboard", 405},
      {"DELETE", "/dashboard/assets/dashboard.js", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RequestOptions options;
    options.method = c.method;
    options.body = c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    const HttpResult r = http_request(server_->url(c.path), options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.status == 405) {
      // A 405 has to name the methods that the path does support.
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
}

TEST_F(Dashboard, AnswersOnlyLoopbackHostsAndNoOtherOrigin) {
  const std::string port = std::to_string(server_->port());
  for (const char* path : {"/dashboard", "/dashboard/assets/dashboard.js"}) {
    SCOPED_TRACE(path);
    // The connection still goes to loopback and only the Host header differs, so the refusal rests
    // on the header alone. This is the case of a foreign name that resolves to the local machine.
    EXPECT_EQ(get(path, {"Host: attacker.example:" + port}).status, 403);
    EXPECT_EQ(get(path, {"Host: localhost:" + port}).status, 200);
    const HttpResult cross = get(path, {"Origin: http://evil.example"});
    EXPECT_EQ(cross.status, 200);
    // The page is still sent, but without this header a browser does not let a script from the
    // other origin read it.
    EXPECT_FALSE(cross.header("access-control-allow-origin").has_value());
  }
  RequestOptions h2;
  h2.http2 = true;
  const HttpResult over_h2 = http_request(server_->url("/dashboard"), h2);
  EXPECT_EQ(over_h2.status, 200);
  EXPECT_EQ(over_h2.body, source_file("src/dashboard/page/index.html"));
}

}  // namespace
}  // namespace quillfen::test
