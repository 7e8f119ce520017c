// ExpositionWriter: writes metric families in the Prometheus text exposition format 0.0.4
// (HELP and TYPE lines, then one line per sample), escaping label values and help texts.
// Used by the registry when /metrics is scraped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/histogram.hpp"

namespace quillfen::metrics {

using Label = std::pair<std::string_view, std::string_view>;

inline constexpr std::string_view exposition_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

class ExpositionWriter {
 public:
  // Starts a family; its samples follow. type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The _bucket, _sum and _count samples of one histogram series.
  void histogram(std::string_view name, std::initializer_list<Label> labels,
                 const HistogramSnapshot& snapshot);

  std::string take() { return std::move(out_); }

 private:
  void series(std::string_view name, std::initializer_list<Label> labels,
              std::pair<std::string_view, std::string_view> extra = {});

  std::string out_;
};

// Label value escaping: backslash, double quote and line feed.
std::string escape_label_value(std::string_view value);
// Help text escaping: backslash and line feed.
std::string escape_help(std::string_view help);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN" for the specials.
std::string format_double(double value);

}  // namespace quillfen::metrics
