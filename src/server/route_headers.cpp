/*
 * Appends the labels to an already built response: route and intent only when a pipeline result
 * exists, the answerer in either case. The headers are added, not replaced, so a second call would
 * repeat them.
 */
#include "server/route_headers.hpp"

namespace quillfen::server {

void add_route_headers(http::Response& response, const types::PipelineResult* result,
                       metrics::AnsweredBy answered_by) {
  if (result != nullptr) {
    response.headers.emplace_back("x-quillfen-route", std::string(types::to_string(result->route)));
    response.headers.emplace_back("x-quillfen-intent",
                                  std::string(types::to_string(result->classification.intent)));
  }
  response.headers.emplace_back("x-quillfen-answered-by",
                                answered_by == metrics::AnsweredBy::Local ? "local" : "remote");
}

}  // namespace quillfen::server
