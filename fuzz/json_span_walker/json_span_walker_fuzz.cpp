// The span walker of the bodies forwarded as the client wrote them, with the splices written
// into them. Input: one control byte, then the text. The walker must accept exactly the texts
// Boost.JSON accepts (at the same nesting bound), and on those agree with Boost.JSON's reading
// everywhere: each span it reports lies inside its parent and is one JSON value equal to the
// one Boost.JSON finds there, each key and decoded string included. Values chosen by the
// control byte are then replaced by other JSON values: the result must be JSON, with every byte
// outside the replaced spans unchanged; overlapping splices must be refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/body_splices.hpp"
#include "types/json_span_walker.hpp"

namespace {

namespace json = boost::json;
using quillfen::types::BodySplices;
using quillfen::types::JsonKind;
using quillfen::types::JsonSpan;
using quillfen::types::JsonSpanWalker;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ntext: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

json::value parse(std::string_view text, std::size_t max_depth, boost::system::error_code& ec) {
  json::parse_options options;
  options.max_depth = max_depth;
  return json::parse(text, ec, {}, options);
}

JsonKind kind_of(const json::value& v) {
  if (v.is_object()) return JsonKind::Object;
  if (v.is_array()) return JsonKind::Array;
  if (v.is_string()) return JsonKind::String;
  return JsonKind::Other;
}

// The same number text read twice by Boost.JSON 1.81 is not always the same double: a long
// mantissa may come out one unit in the last place apart depending on what surrounds it
// ("-62.6666001291615006561404212" alone and inside an array), and "0e966661" reads as NaN,
// which equals nothing. Doubles a unit or two apart, or both NaN, are the same value here.
bool same_scalar(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    const double up = std::nextafter(std::nextafter(x, INFINITY), INFINITY);
    const double down = std::nextafter(std::nextafter(x, -INFINITY), -INFINITY);
    return y >= down && y <= up;
  }
  return a == b;
}

class Check {
 public:
  explicit Check(const JsonSpanWalker& walker) : walker_(walker) {}

  // Compares the value at `span` (inside `parent`) with `expected`; records its span.
  void value(JsonSpan span, JsonSpan parent, const json::value& expected) {
    if (span.offset < parent.offset || span.end() > parent.end() || span.length == 0) {
      finding("a span lies outside its parent", walker_.text());
    }
    spans.push_back(span);
    const JsonKind kind = walker_.kind(span);
    if (kind != kind_of(expected)) finding("a span's kind differs from the value's", walker_.text());
    switch (kind) {
      case JsonKind::Object:
        object(span, expected.get_object());
        break;
      case JsonKind::Array:
        array(span, expected.get_array());
        break;
      case JsonKind::String:
        if (walker_.decoded_string(span) != std::string_view(expected.get_string())) {
          finding("a decoded string differs", walker_.text());
        }
        break;
      case JsonKind::Other: {
        boost::system::error_code ec;
        const boost::json::value alone = parse(walker_.raw(span), JsonSpanWalker::max_depth, ec);
        if (ec || !same_scalar(alone, expected)) {
          finding("a scalar span is not the value", walker_.text());
        }
        break;
      }
    }
  }

  std::vector<JsonSpan> spans;  // every value seen, in document order

 private:
  void object(JsonSpan span, const json::object& expected) {
    // A key given twice: Boost.JSON keeps the last value, the walker reports both; the earlier
    // ones are checked against their own text.
    std::vector<std::pair<std::string, JsonSpan>> members;
    walker_.for_each_member(
        span, [&](std::string_view key, JsonSpan v) { members.emplace_back(std::string(key), v); });
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
    if (last.size() != expected.size()) finding("an object's keys differ", walker_.text());
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& [key, v] = members[i];
      const json::value* found = expected.if_contains(key);
      if (found == nullptr) finding("the walker reports a key that is not there", walker_.text());
      if (last[key] == i) {
        value(v, span, *found);
      } else {
        boost::system::error_code ec;
        const json::value own = parse(walker_.raw(v), JsonSpanWalker::max_depth, ec);
        if (ec) finding("an earlier duplicate's span is not a value", walker_.text());
        value(v, span, own);
      }
    }
  }

  void array(JsonSpan span, const json::array& expected) {
    std::size_t i = 0;
    walker_.for_each_element(span, [&](JsonSpan element) {
      if (i >= expected.size()) finding("an array has more elements", walker_.text());
      value(element, span, expected[i]);
      ++i;
    });
    if (i != expected.size()) finding("an array has fewer elements", walker_.text());
  }

  const JsonSpanWalker& walker_;
};

constexpr std::string_view replacements[] = {
    "null", "\"x\"", "\"caf\\u00e9 \\\" \\\\ \xc3\xa9\"", "[1,{\"a\":[]}]", "{}", "-0.5e3", "\"\"",
};

void check_splices(std::string_view text, const std::vector<JsonSpan>& spans, std::uint8_t control) {
  const std::size_t stride = 1 + (control & 7);
  const std::size_t first = (control >> 3) & 7;
  const std::string_view replacement = replacements[(control >> 6) % std::size(replacements)];
  std::vector<JsonSpan> chosen;
  BodySplices splices;
  std::size_t chosen_end = 0;
  for (std::size_t i = first % stride; i < spans.size(); i += stride) {
    if (spans[i].offset < chosen_end) continue;  // inside a value already replaced
    chosen.push_back(spans[i]);
    chosen_end = spans[i].end();
  }
  // Added last first: apply() must put them in order itself.
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    splices.replace(it->offset, it->length, std::string(replacement));
  }
  const std::string out = splices.apply(text);

  std::size_t in = 0;
  std::size_t at = 0;
  for (const JsonSpan& span : chosen) {
    const std::size_t kept = span.offset - in;
    if (out.compare(at, kept, text, in, kept) != 0 ||
        out.compare(at + kept, replacement.size(), replacement) != 0) {
      finding("a splice changed bytes outside its span", text);
    }
    at += kept + replacement.size();
    in = span.end();
  }
  if (out.size() - at != text.size() - in || out.compare(at, out.npos, text, in) != 0) {
    finding("a splice changed the bytes after the last span", text);
  }
  boost::system::error_code ec;
  (void)parse(out, JsonSpanWalker::max_depth + 8, ec);
  if (ec) finding("a spliced body is not JSON", out);

  if (!chosen.empty()) {
    BodySplices overlapping = splices;
    overlapping.replace(chosen.front().offset, chosen.front().length, "0");
    try {
      (void)overlapping.apply(text);
      finding("overlapping splices were applied", text);
    } catch (const std::logic_error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto walker = JsonSpanWalker::create(text);
  boost::system::error_code ec;
  const json::value expected = parse(text, JsonSpanWalker::max_depth, ec);
  if (!walker) {
    if (!ec) finding("the walker refused what Boost.JSON accepts", text);
    return 0;
  }
  if (ec) finding("the walker accepted what Boost.JSON refuses", text);

  Check check(*walker);
  const JsonSpan root = walker->root();
  check.value(root, JsonSpan{0, text.size()}, expected);
  if (text.find_first_not_of(" \t\r\n", root.end()) != std::string_view::npos) {
    finding("the root span ends before the value", text);
  }
  check_splices(text, check.spans, control);
  return 0;
}
