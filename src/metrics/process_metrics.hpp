// ProcessMetrics: the standard process_* figures (CPU time, memory, file descriptors, start
// time) read from /proc/self on each scrape. Linux only, like the rest of Quillfen; a figure
// that cannot be read is left out rather than reported as zero.
#pragma once

#include <cstdint>
#include <optional>

#include "metrics/exposition_writer.hpp"

namespace quillfen::metrics {

struct ProcessFigures {
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes;
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
};

ProcessFigures read_process_figures();
// The families of the figures that could be read.
void write_process_metrics(ExpositionWriter& out, const ProcessFigures& figures);

}  // namespace quillfen::metrics
