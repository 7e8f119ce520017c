// GET /api/history and GET /api/summary: the request history as JSON for the dashboard and
// for scripts. Parameters are checked before any query runs (a bad one gets a 400 with a clear
// message). The queries are short indexed reads on the history's own read connection (WAL: they
// never wait for the writer), run where the request is handled. With history off both answer as for
// an empty history, and the summary says so. The private-endpoint guard (private_endpoint.hpp) is
// applied by the router before these run.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "history/history_row.hpp"
#include "http/message.hpp"

namespace quillfen::history {

class RequestHistory;

// `history` may be null (history off). `target` is the request target, query included.
boost::asio::awaitable<http::Response> history_api(std::shared_ptr<RequestHistory> history,
                                                   std::string_view target);
boost::asio::awaitable<http::Response> summary_api(std::shared_ptr<RequestHistory> history,
                                                   const config::Config& config,
                                                   std::string_view target);

// One row as the API writes it (exposed for tests and the dashboard's needs).
std::string row_json(const HistoryRow& row);

}  // namespace quillfen::history
