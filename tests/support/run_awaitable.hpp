// Runs one coroutine to completion on a private io_context and returns its result; an
// exception thrown inside is rethrown here. For tests of awaitable APIs.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quillfen::test {

template <typename T>
T run_awaitable(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

}  // namespace quillfen::test
