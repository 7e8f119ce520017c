/*
 * Builds the proxy server from its configuration and runs it until it is drained or its listener
 * fails. Server::create parses the bind address and fills one AppState step by step, returning the
 * first error it meets; nothing is bound there. Server::run binds, then starts two coroutines on
 * context 0: one accepts connections and spreads them over the runtime's contexts, the other waits
 * for a signal and drains. They share the acceptor and the ConnectionRegistry, whose draining
 * state tells the accept loop that the acceptor was closed on purpose. Once the runtime has
 * stopped, the history and the cache are stopped too.
 */
#include "server/server.hpp"

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/durations.hpp"
#include "history/request_record.hpp"
#include "http/connection.hpp"
#include "http/proxy_selector.hpp"
#include "images/image_service.hpp"
#include "logging/logging.hpp"
#include "pipeline/pipeline.hpp"
#include "redaction/local_llm_policy.hpp"
#include "redaction/redactor.hpp"
#include "server/graceful_shutdown.hpp"
#include "server/routes.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The operating system's text the way users know it: "Address already in use (os error 98)".
std::string os_error_text(const boost::system::error_code& ec) {
  // Only a code of the system category holds an errno value that strerror can look up; the number
  // of another category would yield an unrelated text, so such a code supplies its own message.
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  }
  return ec.message();
}

// Failures of accept that concern one connection or a passing shortage, not the listener.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  // A value listed here makes accept_loop pause and try again; any other ends the loop and,
  // through the completion handler in run(), the server.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Serves one connection while it counts as open.
asio::awaitable<void> serve_counted(tcp::socket socket,
                                    std::shared_ptr<const http::Handler> handler,
                                    http::SessionLimits limits,
                                    std::shared_ptr<http::ConnectionRegistry> registry,
                                    [[maybe_unused]] metrics::GaugeHold open) {
  // The gauge hold is a parameter and so lives in this coroutine's frame: the connection counts as
  // open until serve_connection is done, also when it ends with an exception.
  co_await http::serve_connection(std::move(socket), std::move(handler), limits,
                                  std::move(registry));
}

// Returns nullopt when draining has begun and an error when the listener itself fails. The
// acceptor and the runtime are held by reference across suspensions, so the caller must keep both
// alive until the runtime has stopped.
asio::awaitable<std::optional<Error>> accept_loop(
    tcp::acceptor& acceptor, Runtime& runtime, std::shared_ptr<const http::Handler> handler,
    std::shared_ptr<http::ConnectionRegistry> registry, std::shared_ptr<metrics::Metrics> metrics) {
  auto& log = logging::logger(logging::target_server);
  const http::SessionLimits limits;
  for (;;) {
    // The socket gets its context before the accept, so the connection is later served there while
    // accepting stays on the acceptor's own context.
    tcp::socket socket(runtime.next_context());
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    // Tested before ec, because closing the acceptor completes the pending accept with an error
    // that would otherwise be reported as a listener failure.
    if (registry->draining()) co_return std::nullopt;  // the listener was closed to drain
    if (ec) {
      if (is_transient_accept_error(ec)) {
        log.error("Failed to accept a connection: {}", os_error_text(ec));
        // Back off briefly so a file-descriptor shortage does not spin the loop.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return Error::io("Server error: " + os_error_text(ec));
    }
    // Read before the call below, whose arguments may be evaluated in any order and include the
    // move of the socket.
    auto executor = socket.get_executor();
    metrics::GaugeHold open(metrics->open_connections());
    // The task is detached from this loop, so it gets its own copies of the shared pointers and
    // the loop goes straight back to accepting.
    asio::co_spawn(executor,
                   serve_counted(std::move(socket), handler, limits, registry, std::move(open)),
                   http::log_task_failure("Connection task"));
  }
}

// The proxy the upstream calls go through, announced once; never with its credentials.
Result<std::shared_ptr<const http::ProxySelector>, std::string> make_upstream_proxy(
    const config::ServerConfig& server) {
  // The result has three outcomes: an error for unusable proxy settings, a null pointer when no
  // proxy is configured, and otherwise the selector, even if it sends this upstream directly.
  auto selector =
      http::ProxySelector::create(server.outbound_proxy, http::ProxyEnvironment::from_process());
  if (!selector) return fail(std::move(selector).error());
  if (!selector->any()) return std::shared_ptr<const http::ProxySelector>();
  auto& log = logging::logger(logging::target_server);
  auto target = http::parse_client_url(server.upstream_url);
  // An upstream URL that does not parse leaves proxy null and skips both messages; the selector is
  // still returned.
  const http::ProxyEndpoint* proxy = target ? selector->select(*target) : nullptr;
  if (proxy != nullptr) {
    log.info("Upstream calls go through the outbound proxy {} (from {})", proxy->display,
             proxy->source);
  } else if (target && !selector->no_proxy_source().empty()) {
    log.info("Upstream calls go directly: {} is listed in {}", target->host,
             selector->no_proxy_source());
  }
  return std::make_shared<const http::ProxySelector>(std::move(*selector));
}

}  // namespace

// Splits the text into host and port, then checks each. For "[::1]:8080" the closing bracket is at
// index 4, so the host is the 3 characters from index 1, "::1", and the port starts at index 6.
// Every failure gives the same message.
Result<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return fail(std::string("invalid socket address syntax")); };
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so "[::1]" is refused without reading past the end;
    // "[::1]8080" fails for want of the colon.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid();
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Searching from the end leaves extra colons in the host, where they are detected: "::1:8080"
    // splits into "::1" and "8080" and is then refused. Text without a colon, empty text included,
    // is refused at once.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();  // IPv6 needs brackets
  }
  unsigned port = 0;
  // from_chars accepts no sign or leading space here and stops at the first character that is not
  // a digit, so "80x" fails the end test. "70000" fits an unsigned and is caught by the range
  // test, which also keeps the later cast to unsigned short exact. Port 0 passes.
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid();
  }
  boost::system::error_code ec;
  asio::ip::address address;
  if (text.front() == '[') {
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return invalid();
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

namespace {

struct Redactions {
  redaction::OutboundRedaction upstream;
  redaction::OutboundRedaction local_llm;
  // The redactor's scanner, for the secrets OCR reads in images; null when redaction is off.
  std::shared_ptr<const redaction::SecretScanner> scanner;
};

// The upstream's redaction, and the local LLM's when its endpoint is not on this machine (or
// the configuration asks for it): one Redactor, each request's summary logged and counted.
Result<Redactions> make_redaction(const config::Config& config,
                                  std::shared_ptr<metrics::Metrics> metrics) {
  // With redaction off, both OutboundRedaction members stay default-constructed and the scanner
  // null; create() passes them on without a special case.
  if (!config.redaction.enabled) return Redactions{};
  auto redactor = redaction::Redactor::create(config.redaction);
  if (!redactor) return fail(Error(config::ConfigError::validation(redactor.error())));
  auto shared = std::make_shared<const redaction::Redactor>(std::move(*redactor));
  // The sink is copied into each OutboundRedaction, so both feed the same metrics. It finds the
  // request through RecordScope::current(), which means that a body must be built inside a
  // RecordScope for its redactions to reach the request's history record.
  auto sink = [metrics = std::move(metrics)](const redaction::RedactionSummary& summary) {
    redaction::log_summary(summary);
    for (const auto& [kind, count] : summary.per_kind) metrics->count_redactions(kind, count);
    // The request whose body is being built, when its path opened a scope for it.
    if (auto* record = history::RecordScope::current()) {
      for (const auto& [kind, count] : summary.per_kind) record->add_redactions(kind, count);
    }
  };
  Redactions out;
  // This shared_ptr points at the scanner inside the Redactor but shares ownership of the whole
  // Redactor, so the scanner stays valid for as long as anyone holds it.
  out.scanner = std::shared_ptr<const redaction::SecretScanner>(shared, &shared->scanner());
  out.upstream = redaction::OutboundRedaction(shared, sink);
  if (redaction::redacts_local_llm(config.redaction, config.llm.endpoint)) {
    // The endpoint itself is not logged: its URL may carry credentials.
    logging::logger(logging::target_redaction)
        .info("What goes to the local LLM is redacted as well: {}",
              config.redaction.local_llm == config::LocalLlmRedaction::Always
                  ? "redaction.local-llm is always"
                  : "its endpoint is not a loopback address");
    out.local_llm = redaction::OutboundRedaction(shared, sink);
  }
  return out;
}

}  // namespace

// Redaction is built first because the pipeline, the local answer client and the image service
// each take a part of it. A failure at any step drops the half-filled state, and no Server exists.
Result<std::unique_ptr<Server>> Server::create(config::Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return fail(Error(config::ConfigError::validation("Invalid bind address: " + addr.error())));
  }

  auto state = std::make_shared<AppState>();
  auto redaction = make_redaction(config, state->metrics);
  if (!redaction) return fail(std::move(redaction).error());
  state->upstream_redaction = redaction->upstream;

  // One pipeline serves every request; it is read-only, so the router shares it.
  auto pipeline = pipeline::Pipeline::create(config, state->metrics, redaction->local_llm);
  if (!pipeline) return fail(std::move(pipeline).error());
  state->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));

  http::HttpClientOptions options;
  options.request_timeout = config::saturating_seconds(config.server.upstream_timeout_secs);
  options.pool_idle_timeout = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  auto proxy = make_upstream_proxy(config.server);
  // Only an error stops here; a successful null pointer means that no proxy is configured and is
  // stored in the options as it is.
  if (!proxy) return fail(Error(config::ConfigError::validation(proxy.error())));
  options.proxy = std::move(*proxy);
  auto client = http::HttpClient::create(options);
  if (!client) return fail(Error(config::ConfigError::validation(client.error())));
  state->http_client = std::move(*client);
  // The client exists only in this mode, so state->local_answer_client stays unset in the others.
  if (config.routing.local_answers == config::LocalAnswers::Llm) {
    auto answers = llm::LocalAnswerClient::create(config.llm, redaction->local_llm);
    if (!answers) return fail(std::move(answers).error());
    state->local_answer_client =
        std::make_shared<const llm::LocalAnswerClient>(std::move(*answers));
  }
  if (config.image_pipeline.enabled) {
    std::string error;
    auto images = images::ImageService::create(config, redaction->scanner, state->metrics, error);
    if (!images) return fail(Error(config::ConfigError::validation(error)));
    state->images = std::move(*images);
  }
  state->history = history::RequestHistory::open(config, state->metrics);
  state->cache = cache::ResponseCache::open(config, state->metrics);
  if (state->cache) {
    // Creation can succeed and still give a null embedder, in which case the cache works without
    // the lookup of similar questions.
    auto embedder = cache::EmbeddingClient::create(config);
    if (!embedder) return fail(Error(config::ConfigError::validation(embedder.error())));
    state->cache_embedder = std::move(*embedder);
    if (state->cache_embedder) {
      logging::logger(logging::target_server)
          .info("Similar questions answered from the cache (embeddings from {})",
                state->cache_embedder->endpoint());
    }
  }
  // The configuration is moved last, since the steps above still read it.
  state->config = std::move(config);
  return std::unique_ptr<Server>(new Server(std::move(state), *addr));
}

// Setup errors return before any coroutine starts. After that, the locals below are used by
// reference from the coroutines and their completion handlers, so they must stay in this frame
// until runtime.run() has returned.
std::optional<Error> Server::run(Runtime& runtime) {
  auto handler = std::make_shared<const http::Handler>(make_router(state_));
  logging::logger(logging::target_server)
      .info("Starting QUILLFEN proxy server on {}", endpoint_text(addr_));

  tcp::acceptor acceptor(runtime.context(0));
  boost::system::error_code ec;
  acceptor.open(addr_.protocol(), ec);
  // Must be set before bind: it lets a restarted server take the port while old connections still
  // linger in TIME_WAIT. Each step runs only if the one before succeeded, so ec keeps the first
  // error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr_, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(os_error_text(ec));

  auto registry = std::make_shared<http::ConnectionRegistry>();
  asio::signal_set signals(runtime.context(0), SIGINT, SIGTERM);
  std::optional<Error> failure;
  bool drained = false;
  asio::co_spawn(runtime.context(0),
                 accept_loop(acceptor, runtime, handler, registry, state_->metrics),
                 [&](std::exception_ptr e, std::optional<Error> result) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       failure = Error::io(std::string("Server error: ") + ex.what());
                     }
                   } else {
                     // A drain ends the accept loop with nullopt, which leaves failure empty and
                     // the runtime running, so that open connections can finish before the drain's
                     // own handler stops it.
                     failure = std::move(result);
                   }
                   if (failure) runtime.stop();  // otherwise the drain stops it
                 });
  const auto& server_config = state_->config.server;
  asio::co_spawn(runtime.context(0),
                 drain_on_signal(signals, acceptor, *registry,
                                 config::saturating_seconds(server_config.shutdown_grace_secs),
                                 server_config.shutdown_grace_secs),
                 [&](std::exception_ptr) {
                   drained = true;
                   runtime.stop();
                 });
  runtime.run();
  // Every request has finished or been cut: the rows they left are written before exit.
  if (state_->history) state_->history->stop();
  if (state_->cache) state_->cache->stop();
  // A listener failure outranks a drain. With neither set, the runtime stopped for some other
  // reason, which is reported as an error too.
  if (failure) return failure;
  if (drained) return std::nullopt;
  return Error::io("Server error: the listener stopped");
}

}  // namespace quillfen::server
