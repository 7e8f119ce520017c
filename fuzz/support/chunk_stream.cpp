/*
 * Serves a fixed list of chunks as a body stream and reads body streams to their end on a private
 * io_context. next() and next_ready() advance one shared index, so a reader may mix them without
 * losing or repeating a chunk. drain() spawns read_all(), which gathers the bytes in drain()'s own
 * result until the end or an error.
 */
#include "support/chunk_stream.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "error/error.hpp"

namespace quillfen::fuzz {

namespace asio = boost::asio;

asio::awaitable<http::ChunkResult> ChunkStream::next() {
  // A cancel makes next() fail even with chunks left; next_ready() then reports none, so a
  // ready-first reader meets the failure here.
  if (cancelled_) co_return fail(Error::io("cancelled"));
  if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
  co_return std::optional<std::string>();
}

std::optional<std::string> ChunkStream::next_ready() {
  if (cancelled_ || next_ == chunks_.size()) return std::nullopt;
  return chunks_[next_++];
}

namespace {

asio::awaitable<void> read_all(http::BodyStream& stream, bool ready_first, Drained& out) {
  for (;;) {
    if (ready_first) {
      if (auto chunk = http::ready_chunk(stream)) {
        out.bytes += *chunk;
        continue;
      }
    }
    http::ChunkResult item = co_await stream.next();
    if (!item) {
      out.failed = true;
      co_return;
    }
    if (!item->has_value()) co_return;
    out.bytes += **item;
  }
}

}  // namespace

Drained drain(http::BodyStream& stream, bool ready_first) {
  asio::io_context context;
  Drained out;
  bool done = false;
  asio::co_spawn(context, read_all(stream, ready_first, out), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // escapes run(): a crash for libFuzzer
    done = true;
  });
  context.run();
  if (!done) std::terminate();  // nothing here waits, so the reading must have finished
  return out;
}

}  // namespace quillfen::fuzz
