// A body stream made of chunks that are all there from the start, and a way to read a body
// stream to its end without a network: for the targets that check what a wrapping stream (an
// event tap, a converter) hands on when its inner stream delivers given pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/ready_chunk_source.hpp"

namespace quillfen::fuzz {

// Hands out its chunks in order, then the end. It also tells which chunks are ready (all of
// them), so that a wrapper's next_ready() path is taken when the reader asks for it.
class ChunkStream final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  explicit ChunkStream(const std::vector<std::string_view>& chunks)
      : chunks_(chunks.begin(), chunks.end()) {}

  boost::asio::awaitable<http::ChunkResult> next() override;
  void cancel() override { cancelled_ = true; }
  std::optional<std::string> next_ready() override;
  bool at_end() const override { return next_ == chunks_.size(); }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool cancelled_ = false;
};

struct Drained {
  std::string bytes;    // every chunk handed out, in order
  bool failed = false;  // the stream ended with an error instead of its end
};

// Reads `stream` until its end or a failure, in an io_context of its own that is only ever
// run until the reading is done. With `ready_first`, each round first takes the chunk the
// stream says is ready (http::ready_chunk), as a session does before it writes the head.
// An exception from the stream is not caught: for the fuzzer it is a crash.
Drained drain(http::BodyStream& stream, bool ready_first);

}  // namespace quillfen::fuzz
