// A few threads that do the image work (decoding, OCR, encoding: milliseconds to seconds of
// CPU each) away from the network threads. A request's coroutine hands a job over and awaits
// its result; it resumes on its own executor. Jobs wait in order when every worker is busy.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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
  // from the job is rethrown there.
  template <typename Job>
  boost::asio::awaitable<decltype(std::declval<Job&>()())> run(Job job) {
    using R = decltype(std::declval<Job&>()());
    co_return co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [job = std::move(job)]() mutable -> boost::asio::awaitable<R> { co_return job(); },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quillfen::images
