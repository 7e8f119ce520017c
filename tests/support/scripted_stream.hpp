// ScriptedStream: an inner body stream for tests of stream wrappers (taps, converters). It hands
// out scripted items in order: chunks, some of them marked as already arrived (handed out by
// next_ready too), and failures; then the end. Records whether it was cancelled.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/ready_chunk_source.hpp"

namespace quillfen::test {

class ScriptedStream final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  struct Item {
    http::ChunkResult result;
    bool ready = false;  // handed out by next_ready too
  };

  // `cancelled`, when given, is set by cancel() and must outlive the stream.
  explicit ScriptedStream(std::deque<Item> items, bool* cancelled = nullptr)
      : items_(std::move(items)), cancelled_(cancelled) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    if (items_.empty()) co_return std::optional<std::string>();
    http::ChunkResult item = std::move(items_.front().result);
    items_.pop_front();
    co_return item;
  }
  std::optional<std::string> next_ready() override {
    if (items_.empty() || !items_.front().ready || !items_.front().result) return std::nullopt;
    std::optional<std::string> ready = std::move(*items_.front().result);
    items_.pop_front();
    return ready;
  }
  bool at_end() const override { return items_.empty(); }
  void cancel() override {
    if (cancelled_ != nullptr) *cancelled_ = true;
  }

 private:
  std::deque<Item> items_;
  bool* cancelled_;
};

inline ScriptedStream::Item scripted_chunk(std::string text, bool ready = false) {
  return {std::optional<std::string>(std::move(text)), ready};
}

inline ScriptedStream::Item scripted_failure(Error error) {
  return {fail(std::move(error)), false};
}

}  // namespace quillfen::test
