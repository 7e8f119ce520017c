// A few threads that do the image work (decoding, OCR, encoding: milliseconds to seconds of
// CPU each) away from the network threads. A request's coroutine hands a job over and awaits
// its result; it resumes on its own executor. Jobs wait in order when every worker is busy.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillfen::images {

class ImageWorkerPool {
 public:
  explicit ImageWorkerPool(std::size_t threads) : pool_(threads) {}
  ImageWorkerPool(const ImageWorkerPool&) = delete;
  ImageWorkerPool& operator=(const ImageWorkerPool&) = delete;
  ~ImageWorkerPool() {
    pool_.stop();
    pool_.join();
  }

  // Runs `job()` on a worker and returns its result to the awaiting coroutine. An exception
  // from the job is rethrown there. The result type must be default-constructible.
  template <typename Job>
  boost::asio::awaitable<decltype(std::declval<Job&>()())> run(Job job) {
    using R = decltype(std::declval<Job&>()());
    // A plain function object (not a coroutine lambda, whose captures would live in the
    // temporary lambda rather than in its frame) carries the job to the worker and back.
    auto initiation = [this](auto handler, Job work) {
      boost::asio::post(pool_, [handler = std::move(handler), work = std::move(work)]() mutable {
        std::exception_ptr error;
        R result{};
        try {
          result = work();
        } catch (...) {
          error = std::current_exception();
        }
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(home, [handler = std::move(handler), error,
                                 result = std::move(result)]() mutable {
          std::move(handler)(error, std::move(result));
        });
      });
    };
    auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                               void(std::exception_ptr, R)>(
        initiation, boost::asio::use_awaitable, std::move(job));
    R result = co_await std::move(pending);
    co_return result;
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quillfen::images
