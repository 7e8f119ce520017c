// The headers that tell a client how its answer came about, the same for every API protocol:
// x-quillfen-route and x-quillfen-intent (when a route was decided) and x-quillfen-answered-by.
#pragma once

#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::server {

// `result` is null when the pipeline failed: there is no route or intent to show then.
void add_route_headers(http::Response& response, const types::PipelineResult* result,
                       metrics::AnsweredBy answered_by);

}  // namespace quillfen::server
