// SseTapStream: passes an upstream server-sent-event body through unchanged, chunk by chunk,
// while watching its "data: " lines for a usage object and adding the token counts to the
// statistics. It keeps at most one unfinished line (bounded at max_pending_line_bytes) and
// parses JSON only for data lines that can hold usage.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "history/request_record.hpp"
#include "http/message.hpp"
#include "http/ready_chunk_source.hpp"
#include "server/app_state.hpp"

namespace quillfen::server {

class SseTapStream final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  static constexpr std::size_t max_pending_line_bytes = 65536;

  SseTapStream(std::string model, std::unique_ptr<http::BodyStream> inner,
               std::shared_ptr<Locked<Stats>> stats,
               std::shared_ptr<metrics::Metrics> metrics = nullptr);

  boost::asio::awaitable<http::ChunkResult> next() override;
  std::optional<std::string> next_ready() override;
  bool at_end() const override { return http::known_at_end(*inner_); }
  void cancel() override;
  // The request's history record, which the usage is added to as well.
  void set_record(std::shared_ptr<history::RequestRecord> record) { record_ = std::move(record); }

  // Scans one chunk for complete lines and counts the usage they carry. Public so that the
  // line grammar can be exercised without a network.
  void tap(std::string_view chunk);

 private:
  void examine_line(std::string_view line);

  std::string buffer_;  // start of a line whose end has not arrived yet
  std::string model_;
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  std::shared_ptr<history::RequestRecord> record_;  // may be null
};

}  // namespace quillfen::server
