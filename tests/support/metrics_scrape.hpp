// Reads a /metrics answer the way a monitoring system does: through the official Prometheus
// Python client's parser (support/check_metrics.py), which also checks the exposition's form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ScrapedMetrics {
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram
  std::vector<MetricSample> samples;

  // The sample with exactly these labels, if present.
  std::optional<double> find(const std::string& name,
                             const std::map<std::string, std::string>& labels = {}) const;
  // find(), or 0 when the series is absent (counters not yet touched are left out).
  double value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const {
    return find(name, labels).value_or(0);
  }
  // Sum over the samples of name whose labels include `subset`.
  double sum(const std::string& name, const std::map<std::string, std::string>& subset = {}) const;
  std::size_t count(const std::string& name) const;
};

// Throws std::runtime_error with the checker's message when the text is not a valid
// exposition.
ScrapedMetrics parse_exposition(const std::string& text);

}  // namespace quillfen::test
