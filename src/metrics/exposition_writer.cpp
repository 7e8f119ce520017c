/*
 * Builds the exposition text by appending to one string, which take() hands over at the end. A
 * caller writes family() first and then the samples of that family, as nothing here checks the
 * order. The sample() overloads and histogram() share series() for the name and label part, then
 * add the value and the line feed themselves. Label values are escaped there, so callers pass them
 * raw.
 */
#include "metrics/exposition_writer.hpp"

#include <charconv>
#include <cmath>

namespace quillfen::metrics {
namespace {

std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // Only label values stand in double quotes, so in help text a quote falls through and is
      // copied as it is.
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a format argument to_chars gives the shortest text that reads back the same, 0.1 as
  // "0.1" and 1.0 as "1"; this needs far fewer than 64 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(escape_help(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Writes no value and no line feed; the caller must append both. extra is one more label after the
// others, left out when its key is empty.
void ExpositionWriter::series(std::string_view name, std::initializer_list<Label> labels,
                              std::pair<std::string_view, std::string_view> extra) {
  out_.append(name);
  // A series without labels is written as the bare name, without braces.
  if (labels.size() == 0 && extra.first.empty()) return;
  out_ += '{';
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_.append(key).append("=\"").append(escape_label_value(value)).append("\"");
  };
  for (const auto& [key, value] : labels) add(key, value);
  if (!extra.first.empty()) add(extra.first, extra.second);
  out_ += '}';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::uint64_t value) {
  series(name, labels);
  out_.append(" ").append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::int64_t value) {
  series(name, labels);
  out_.append(" ").append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              double value) {
  series(name, labels);
  out_.append(" ").append(format_double(value)).append("\n");
}

// For bounds 0.1 and 1 with cumulative counts 3, 5 and 6, the bucket lines are le="0.1" 3, le="1"
// 5 and le="+Inf" 6, followed by _sum and _count.
void ExpositionWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                                 const HistogramSnapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
    // cumulative has one entry more than the bounds; that last one is the +Inf bucket.
    const std::string le = i < s.upper_bounds_secs.size() ? format_double(s.upper_bounds_secs[i])
                                                          : std::string("+Inf");
    series(bucket, labels, {"le", le});
    out_.append(" ").append(std::to_string(s.cumulative[i])).append("\n");
  }
  sample(std::string(name) + "_sum", labels, s.sum_secs);
  sample(std::string(name) + "_count", labels, s.count);
}

}  // namespace quillfen::metrics
