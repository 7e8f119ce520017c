/*
 * Turns metrics exposition text into samples that tests can query. parse_exposition() leaves the
 * parsing to a Python script and converts the JSON it prints; the lookup methods then scan the
 * samples linearly.
 */
#include "support/metrics_scrape.hpp"

#include <stdexcept>

#include <boost/json.hpp>

#include "support/process.hpp"

namespace quillfen::test {

// The label sets must be equal, so an empty map finds only an unlabelled sample.
std::optional<double> ScrapedMetrics::find(const std::string& name,
                                           const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// Extra labels on a sample do not matter: with {a=1,b=1} at 2 and {a=1,b=2} at 3, the subset a=1
// gives 5. No match gives 0, which only find() can tell from a real zero.
double ScrapedMetrics::sum(const std::string& name,
                           const std::map<std::string, std::string>& subset) const {
  double total = 0;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : subset) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) match = false;
    }
    if (match) total += s.value;
  }
  return total;
}

std::size_t ScrapedMetrics::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& s : samples) n += s.name == name ? 1 : 0;
  return n;
}

ScrapedMetrics parse_exposition(const std::string& text) {
  TempDir dir;
  auto path = dir.write("metrics.txt", text);
  ProcessOptions options;
  options.args = {(source_dir() / "tests/support/check_metrics.py").string(), path.string()};
  Process checker("/usr/bin/python3", std::move(options));
  auto status = checker.wait(std::chrono::seconds(60));
  if (status != 0) {
    throw std::runtime_error("invalid exposition: " + checker.stderr_text() + "\n" + text);
  }
  // Expects an object with "types" mapping family to type, and "samples" listing [name, labels,
  // value] triples.
  auto doc = boost::json::parse(checker.stdout_text()).as_object();
  ScrapedMetrics out;
  for (const auto& [family, type] : doc.at("types").as_object()) {
    out.types[std::string(family)] = std::string(type.as_string());
  }
  for (const auto& item : doc.at("samples").as_array()) {
    const auto& a = item.as_array();
    MetricSample s;
    s.name = std::string(a.at(0).as_string());
    for (const auto& [k, v] : a.at(1).as_object())
      s.labels[std::string(k)] = std::string(v.as_string());
    // to_number() also accepts values written as JSON integers, which as_double() would reject.
    s.value = a.at(2).to_number<double>();
    out.samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillfen::test
