#include "http/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/client_url.hpp"
#include "http/connection_pool.hpp"
#include "http/guarded_read.hpp"

namespace quillfen::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts)
      : options(opts),
        tls(ssl::context::tls_client),
        pool(std::make_shared<ConnectionPool>(opts.pool_idle_timeout)) {}
  ~Impl() { pool->close_all(); }

  HttpClientOptions options;
  ssl::context tls;
  std::shared_ptr<ConnectionPool> pool;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Response heads of hosted APIs carry many headers; 8 KiB (Beast's default) is too tight.
constexpr std::size_t header_limit_bytes = 64 * 1024;
// A Content-Length is only a hint for reserving memory; a lying peer must not make us
// allocate gigabytes before a single byte arrived.
constexpr std::size_t reserve_limit_bytes = 8 * 1024 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The one deadline of a call, from sending until the end of the body. When it passes (or the
// call is cancelled) it shuts the watched socket down, which fails whatever operation is
// pending on it, or cancels a pending name lookup. Only a system call on the descriptor is
// made from the timer's handler, under a mutex that the owner also takes before it lets go
// of the descriptor, so this is safe whatever thread the handler runs on.
class CallDeadline {
 public:
  CallDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds timeout)
      : shared_(std::make_shared<Shared>()), timer_(ex) {
    // The timer counts in nanoseconds; a longer timeout (no practical limit) is capped so the
    // conversion cannot overflow. Asio saturates the addition to the current time.
    constexpr auto longest =
        std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::duration::max());
    timer_.expires_after(std::clamp(timeout, std::chrono::milliseconds::zero(), longest));
    timer_.async_wait([shared = shared_](error_code ec) {
      if (!ec) shared->stop(Reason::Deadline);
    });
  }
  ~CallDeadline() { finish(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The socket to shut down when the call ends early. Must be unwatched before it is closed.
  void watch(int fd) {
    std::lock_guard lock(shared_->mu);
    shared_->fd = fd;
    if (shared_->reason != Reason::None && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void unwatch() {
    std::lock_guard lock(shared_->mu);
    shared_->fd = -1;
  }
  void watch_resolver(tcp::resolver* resolver) {
    std::lock_guard lock(shared_->mu);
    shared_->resolver = resolver;
    if (shared_->reason != Reason::None && resolver != nullptr) resolver->cancel();
  }

  // Ends the call at once, as the deadline would (the stream's cancel()).
  void interrupt() { shared_->stop(Reason::Cancelled); }

  bool expired() const { return reason() == Reason::Deadline; }
  bool interrupted() const { return reason() == Reason::Cancelled; }

  // The call is over: the timer stops and no socket is watched any more.
  void finish() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->finished = true;
      shared_->fd = -1;
      shared_->resolver = nullptr;
    }
    timer_.cancel();
  }

 private:
  enum class Reason { None, Deadline, Cancelled };
  struct Shared {
    std::mutex mu;
    int fd = -1;
    tcp::resolver* resolver = nullptr;
    Reason reason = Reason::None;
    bool finished = false;

    void stop(Reason why) {
      std::lock_guard lock(mu);
      if (finished || reason != Reason::None) return;
      reason = why;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      if (resolver != nullptr) resolver->cancel();
    }
  };

  Reason reason() const {
    std::lock_guard lock(shared_->mu);
    return shared_->reason;
  }

  std::shared_ptr<Shared> shared_;
  asio::steady_timer timer_;
};

struct BodyFailure {
  enum class Reason { Transfer, Timeout, Cancelled };
  Reason reason;
  std::string message;
};

std::string body_error_detail(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return "connection closed before the body was complete";
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return "chunk header or trailer too large";
  }
  return ec.message();
}

// One request and its response on one connection, from sending the request until the end of
// the body. Owns the connection and the call's deadline; at the clean end of a keep-alive
// response the connection goes back to the pool, otherwise it is closed with the exchange.
class Exchange {
 public:
  Exchange(std::shared_ptr<ConnectionPool> pool, asio::execution_context& ctx, std::string pool_key,
           std::unique_ptr<CallDeadline> deadline, std::string timeout_text)
      : pool_(std::move(pool)),
        ctx_(&ctx),
        pool_key_(std::move(pool_key)),
        deadline_(std::move(deadline)),
        timeout_text_(std::move(timeout_text)) {}
  ~Exchange() { finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CallDeadline& deadline() { return *deadline_; }
  ClientConnection* connection() { return connection_.get(); }
  const bhttp::response<bhttp::buffer_body>& response() const { return parser_->get(); }

  void use_connection(std::unique_ptr<ClientConnection> connection) {
    connection_ = std::move(connection);
    deadline_->watch(connection_->socket().native_handle());
  }

  // Closes the connection (the peer sees it at once); the deadline keeps running for a retry.
  void drop_connection() {
    deadline_->unwatch();
    connection_.reset();
  }

  // The exchange is over: the deadline stops and the connection, if still held, is closed.
  void finish() {
    deadline_->finish();
    connection_.reset();
  }

  std::optional<std::uint64_t> content_length() const {
    auto length = parser_->content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  // Ends the transfer at once; safe while read_body is pending.
  void interrupt() { deadline_->interrupt(); }

  // Whether a failed send or head read may be repeated on a fresh connection: nothing at all
  // came back on this one.
  bool nothing_received() const {
    return !any_head_ && (!parser_ || !parser_->got_some()) && connection_ &&
           connection_->buffer.size() == 0;
  }

  // Reads the response head, skipping interim (1xx) responses.
  asio::awaitable<error_code> read_head() {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(header_limit_bytes);
      auto [ec, n] = co_await connection_->with_stream([&](auto& stream) {
        return guarded_read_header(stream, connection_->buffer, *parser_);
      });
      if (ec) co_return ec;
      unsigned status = parser_->get().result_int();
      if (status < 100 || status >= 200 || status == 101) co_return ec;
      any_head_ = true;  // 100 Continue, 103 Early Hints: the final response follows
    }
  }

  // Reads the next piece of the body (whatever one read yields) and appends it to out.
  // Returns true at the end of the body, when the connection has already gone back to the
  // pool or been closed. On failure, out may still have received the bytes read before it.
  asio::awaitable<Result<bool, BodyFailure>> read_body(std::string& out) {
    if (done_) co_return true;
    if (!connection_) co_return fail(BodyFailure{BodyFailure::Reason::Transfer, closed_text()});
    auto& parser = *parser_;
    auto& conn = *connection_;
    for (;;) {
      if (parser.is_done()) {
        complete();
        co_return true;
      }
      auto& body = parser.get().body();
      body.data = conn.body_buffer.data();
      body.size = conn.body_buffer.size();
      body.more = true;
      auto [ec, n] = co_await conn.with_stream([&](auto& stream) {
        return guarded_read_some(stream, conn.buffer, parser);
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == ssl::error::stream_truncated && parser.need_eof()) {
        // A TLS peer that ends an until-close body without close_notify: the body is over.
        ec = {};
        parser.put_eof(ec);
      }
      std::size_t got = conn.body_buffer.size() - body.size;
      out.append(conn.body_buffer.data(), got);  // bytes that came before a failure count too
      if (ec) {
        BodyFailure failure =
            deadline_->expired() ? BodyFailure{BodyFailure::Reason::Timeout, timeout_text_}
            : deadline_->interrupted()
                ? BodyFailure{BodyFailure::Reason::Cancelled, closed_text()}
                : BodyFailure{BodyFailure::Reason::Transfer,
                              "error reading a body from connection: " + body_error_detail(ec)};
        done_ = true;
        finish();
        co_return fail(std::move(failure));
      }
      if (parser.is_done()) {
        complete();
        co_return true;
      }
      if (got > 0) co_return false;
    }
  }

 private:
  static std::string closed_text() { return "the response body was cancelled"; }

  void complete() {
    done_ = true;
    bool expired = deadline_->expired();
    deadline_->finish();
    const auto& parser = *parser_;
    bool reusable = !expired && parser.keep_alive() && !parser.need_eof() &&
                    parser.get().result_int() != 101 && connection_ &&
                    connection_->buffer.size() == 0;
    if (reusable) {
      pool_->put(*ctx_, pool_key_, std::move(connection_));
    } else {
      connection_.reset();
    }
  }

  std::shared_ptr<ConnectionPool> pool_;
  asio::execution_context* ctx_;
  std::string pool_key_;
  std::unique_ptr<CallDeadline> deadline_;
  std::string timeout_text_;
  std::unique_ptr<ClientConnection> connection_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool any_head_ = false;
  bool done_ = false;
};

ClientError send_error(std::string message) {
  return ClientError{ClientError::Phase::Send, false, std::move(message)};
}

std::string connect_error_text(const error_code& ec, const tcp::endpoint& ep) {
  if (ec == asio::error::connection_refused)
    return "connection refused (" + endpoint_text(ep) + ")";
  return "error trying to connect to " + endpoint_text(ep) + ": " + ec.message();
}

std::string head_error_text(const ClientTarget& target, const error_code& ec) {
  std::string where = " (" + target.authority() + ")";
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return "connection closed before a response was received" + where;
  }
  if (ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated) {
    return "connection closed before the response head was complete" + where;
  }
  if (ec == bhttp::error::header_limit) return "response head too large" + where;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return "invalid response head: " + ec.message() + where;
  }
  return "error reading the response head: " + ec.message() + where;
}

// Errors that mean the peer closed (or reset) the connection, as a server does with a
// keep-alive connection it has stopped wanting.
bool is_closed_connection(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

void set_socket_options(tcp::socket& socket, std::chrono::seconds keepalive) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (keepalive.count() > 0) {
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int idle = static_cast<int>(keepalive.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
}

std::string tls_error_text(const ClientTarget& target, const error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake with " + target.authority() + " failed: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

// Opens a new connection: name lookup, TCP connect (each address in turn), TLS handshake.
asio::awaitable<Result<std::unique_ptr<ClientConnection>, ClientError>> connect(
    HttpClient::Impl& impl, const ClientTarget& target, CallDeadline& deadline,
    const std::string& timeout_text, asio::any_io_executor ex) {
  auto timed_out = [&] { return ClientError{ClientError::Phase::Send, true, timeout_text}; };

  std::vector<tcp::endpoint> endpoints;
  if (target.host_is_ip) {
    error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec) co_return fail(send_error("invalid URL: invalid address \"" + target.host + "\""));
    endpoints.emplace_back(address, target.port);
  } else {
    tcp::resolver resolver(ex);
    deadline.watch_resolver(&resolver);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                         tcp::resolver::numeric_service, use_tuple);
    deadline.watch_resolver(nullptr);
    if (deadline.expired()) co_return fail(timed_out());
    if (ec || results.empty()) {
      co_return fail(send_error("failed to resolve host \"" + target.host +
                                "\": " + (ec ? ec.message() : "no addresses")));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  tcp::socket socket(ex);
  error_code last_error;
  tcp::endpoint last_endpoint;
  bool connected = false;
  for (const auto& ep : endpoints) {
    socket.open(ep.protocol(), last_error);
    last_endpoint = ep;
    if (last_error) continue;
    deadline.watch(socket.native_handle());
    auto [ec] = co_await socket.async_connect(ep, use_tuple);
    deadline.unwatch();
    if (deadline.expired()) co_return fail(timed_out());
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec;
    error_code ignored;
    socket.close(ignored);
  }
  if (!connected) co_return fail(send_error(connect_error_text(last_error, last_endpoint)));
  set_socket_options(socket, impl.options.tcp_keepalive);

  if (!target.tls) co_return std::make_unique<ClientConnection>(std::move(socket));

  auto connection = std::make_unique<ClientConnection>(std::move(socket), impl.tls);
  auto& stream = *connection->tls_stream();
  SSL* ssl = stream.native_handle();
  // The certificate must name the host we asked for: a DNS name, or the address literal.
  if (target.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  }
  deadline.watch(connection->socket().native_handle());
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  deadline.unwatch();
  if (deadline.expired()) co_return fail(timed_out());
  if (ec) co_return fail(send_error(tls_error_text(target, ec, ssl)));
  co_return connection;
}

bhttp::request<bhttp::string_body> build_request(const ClientTarget& target, const Headers& headers,
                                                 std::string body) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.target, 11};
  request.set(bhttp::field::host, target.host_header);
  request.set(bhttp::field::content_type, "application/json");
  for (const auto& [name, value] : headers) {
    std::string key = lower(name);
    // The body's framing is ours; a caller's value could only contradict it.
    if (key == "content-length" || key == "transfer-encoding") continue;
    if (key == "host" || key == "content-type") {
      request.set(name, value);
    } else {
      request.insert(name, value);
    }
  }
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// Sends the request and reads the response head, on a pooled connection when there is one.
// A pooled connection that turns out closed before anything came back is replaced by a fresh
// one, once; never after any byte of a response arrived.
asio::awaitable<Result<std::unique_ptr<Exchange>, ClientError>> start_exchange(
    std::shared_ptr<HttpClient::Impl> impl, std::string url, Headers headers, std::string body) {
  auto target = parse_client_url(url);
  if (!target) co_return fail(send_error(target.error()));
  auto ex = co_await asio::this_coro::executor;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  const auto request = build_request(*target, headers, std::move(body));
  std::string timeout_text =
      "request timed out after " + duration_text(impl->options.request_timeout);
  const std::string pool_key = target->pool_key();
  auto exchange = std::make_unique<Exchange>(
      impl->pool, ctx, pool_key, std::make_unique<CallDeadline>(ex, impl->options.request_timeout),
      timeout_text);

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      if (auto pooled = impl->pool->take(ctx, pool_key)) {
        exchange->use_connection(std::move(pooled));
        reused = true;
      }
    }
    if (!reused) {
      auto connected = co_await connect(*impl, *target, exchange->deadline(), timeout_text, ex);
      if (!connected) co_return fail(std::move(connected).error());
      exchange->use_connection(std::move(*connected));
    }

    auto* conn = exchange->connection();
    auto [write_error, written] = co_await conn->with_stream(
        [&](auto& stream) { return bhttp::async_write(stream, request, use_tuple); });
    error_code ec = write_error;
    if (!ec) ec = co_await exchange->read_head();
    if (!ec) co_return exchange;

    if (exchange->deadline().expired()) {
      co_return fail(ClientError{ClientError::Phase::Send, true, timeout_text});
    }
    bool retry = reused && exchange->nothing_received() && is_closed_connection(ec);
    exchange->drop_connection();
    if (retry) continue;  // on a fresh connection, under the same deadline
    if (write_error) {
      co_return fail(send_error("error sending the request to " + target->authority() + ": " +
                                write_error.message()));
    }
    co_return fail(send_error(head_error_text(*target, ec)));
  }
}

Headers response_headers(const bhttp::response<bhttp::buffer_body>& response) {
  Headers headers;
  for (const auto& field : response) {
    headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  return headers;
}

// Status, reason and headers of the response head, shared by both kinds of response.
template <typename Response>
void copy_head(const bhttp::response<bhttp::buffer_body>& head, Response& response) {
  response.status = head.result_int();
  response.reason = std::string(reason_phrase(response.status));
  response.headers = response_headers(head);
}

// The body of a streamed response, read one upstream read per next().
class UpstreamBodyStream final : public BodyStream {
 public:
  explicit UpstreamBodyStream(std::unique_ptr<Exchange> exchange)
      : exchange_(std::move(exchange)) {}

  asio::awaitable<ChunkResult> next() override {
    if (failure_) co_return fail(*failure_);
    if (!exchange_) co_return std::optional<std::string>();
    std::string chunk;
    reading_ = true;
    auto piece = co_await exchange_->read_body(chunk);
    reading_ = false;
    if (!piece) {
      exchange_.reset();
      const auto& f = piece.error();
      failure_ = f.reason == BodyFailure::Reason::Timeout ? Error::timeout(f.message)
                                                          : Error::upstream(f.message);
      // Bytes that arrived before the failure are delivered first; the error comes next.
      if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
      co_return fail(*failure_);
    }
    if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
    exchange_.reset();  // the end: the connection is already back in the pool or closed
    co_return std::optional<std::string>();
  }

  void cancel() override {
    if (!exchange_) return;
    if (reading_) {
      exchange_->interrupt();  // the pending read fails; next() then reports the cancel
    } else {
      exchange_.reset();
      failure_ = Error::upstream("the response body was cancelled");
    }
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  std::optional<Error> failure_;
  bool reading_ = false;
};

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  auto impl = std::make_shared<Impl>(options);
  error_code ec;
  // The system trust store; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR here.
  impl->tls.set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system certificate store: " + ec.message());
  impl->tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("cannot enable certificate verification: " + ec.message());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<ClientResponse, ClientError>> HttpClient::post(std::string url,
                                                                      Headers headers,
                                                                      std::string body) {
  auto started =
      co_await start_exchange(impl_, std::move(url), std::move(headers), std::move(body));
  if (!started) co_return fail(std::move(started).error());
  auto exchange = std::move(*started);
  const auto& head = exchange->response();
  ClientResponse response;
  copy_head(head, response);
  const std::size_t limit = impl_->options.max_body_bytes;
  const auto too_large = [limit] {
    return ClientError{ClientError::Phase::ReadBody, false,
                       "response body larger than " + std::to_string(limit) + " bytes"};
  };
  if (auto length = exchange->content_length()) {
    if (*length > limit) co_return fail(too_large());
    response.body.reserve(std::min<std::uint64_t>(*length, reserve_limit_bytes));
  }
  for (;;) {
    auto piece = co_await exchange->read_body(response.body);
    if (!piece) {
      auto& f = piece.error();
      co_return fail(ClientError{ClientError::Phase::ReadBody,
                                 f.reason == BodyFailure::Reason::Timeout, std::move(f.message)});
    }
    if (response.body.size() > limit) co_return fail(too_large());
    if (*piece) break;
  }
  co_return response;
}

asio::awaitable<Result<StreamingResponse, ClientError>> HttpClient::post_stream(std::string url,
                                                                                Headers headers,
                                                                                std::string body) {
  auto started =
      co_await start_exchange(impl_, std::move(url), std::move(headers), std::move(body));
  if (!started) co_return fail(std::move(started).error());
  auto exchange = std::move(*started);
  const auto& head = exchange->response();
  StreamingResponse response;
  copy_head(head, response);
  response.body = std::make_unique<UpstreamBodyStream>(std::move(exchange));
  co_return response;
}

std::string_view reason_phrase(unsigned status) {
  auto known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return {};
  auto text = bhttp::obsolete_reason(known);
  if (text.empty() || text.front() == '<') return {};
  return text;
}

}  // namespace quillfen::http
