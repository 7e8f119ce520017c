// run_guarded: an exception thrown from inside a completion handler (as Beast's parsers can
// throw outside any coroutine) ends only the coroutine it belonged to; the context keeps
// serving the others and the failure is logged.
#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;

// An operation whose intermediate step throws, after the initiating coroutine suspended.
template <typename Token>
auto async_throwing_step(asio::io_context& ctx, Token&& token) {
  return asio::async_compose<Token, void()>(
      [&ctx, started = false](auto& self) mutable {
        if (!started) {
          started = true;
          asio::post(ctx, std::move(self));
          return;
        }
        throw std::length_error("field value too large");
      },
      token, ctx);
}

struct Flag {
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

TEST(RunGuarded, AThrowingHandlerEndsOnlyItsOwnCoroutine) {
  test::LogCapture log("error");
  asio::io_context ctx;
  bool victim_destroyed = false;
  bool victim_resumed = false;
  bool bystander_done = false;

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Flag flag{&victim_destroyed};
        co_await async_throwing_step(ctx, asio::use_awaitable);
        victim_resumed = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (!victim_destroyed) co_await asio::post(ctx, asio::use_awaitable);
        bystander_done = true;
        ctx.stop();
      },
      asio::detached);

  run_guarded(ctx);

  EXPECT_TRUE(victim_destroyed);
  EXPECT_FALSE(victim_resumed);
  EXPECT_TRUE(bystander_done);
  EXPECT_EQ(log.lines_of("quillfen::server"),
            std::vector<std::string>{
                "error A connection failed and was closed: field value too large"});
}

}  // namespace
}  // namespace quillfen::server
