#include "responses/responses_usage.hpp"

#include <array>
#include <cstddef>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

namespace quillfen::responses {
namespace {

namespace json = boost::json;
using Source = ResponsesUsageScanner::Source;

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

// The SAX handler behind ResponsesUsageScanner. It follows the path from the top-level object
// to the counts (top -> [response ->] usage -> input_tokens_details) and nothing else: the
// frames of the first levels say where the parser is, deeper levels are only counted. The
// value after a key that matters fills its slot; a value of the wrong kind clears it, so that
// a member given twice ends as its last occurrence says.
class UsageHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit UsageHandler(Source source) : source_(source) {
    // Both stay within their reserve, so the handler never allocates while parsing.
    key_.reserve(max_key_bytes);
    type_.reserve(ResponsesUsageScanner::max_type_bytes);
  }

  void clear() {
    depth_ = 0;
    slot_ = Slot::None;
    key_.clear();
    key_too_long_ = false;
    type_.clear();
    type_too_long_ = false;
    usage_.reset();
  }

  const std::optional<ResponsesUsage>& usage() const { return usage_; }
  std::string_view type() const { return type_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Frame frame = Frame::Other;
    if (depth_ == 0) {
      frame = Frame::Top;
    } else if (slot_ == Slot::Response) {
      frame = Frame::Response;
      usage_.reset();  // only this response's usage counts
    } else if (slot_ == Slot::Usage) {
      frame = Frame::Usage;
      usage_ = ResponsesUsage{};
    } else if (slot_ == Slot::InputDetails) {
      frame = Frame::InputDetails;
      usage_->cached_input = 0;
    } else {
      wrong_value();
    }
    enter(frame);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    leave();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    wrong_value();
    enter(Frame::Other);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    leave();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    append_key(view(s));
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    append_key(view(s));
    slot_ = key_too_long_ ? Slot::None : slot_for(key_);
    if (slot_ == Slot::Type) {
      type_.clear();
      type_too_long_ = false;
    }
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (slot_ == Slot::Type) append_type(view(s));
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (slot_ != Slot::Type) {
      wrong_value();
      return true;
    }
    append_type(view(s));
    if (type_too_long_) type_.clear();
    slot_ = Slot::None;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (i < 0) {
      wrong_value();
    } else {
      count(static_cast<std::uint64_t>(i));
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    count(u);
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    wrong_value();
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    wrong_value();
    return true;
  }
  bool on_null(json::error_code&) {
    wrong_value();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Where the parser is: the top-level object, the event's response, its usage, the usage's
  // input_tokens_details, or anywhere else.
  enum class Frame : std::uint8_t { Other, Top, Response, Usage, InputDetails };
  // What the value being read is for.
  enum class Slot : std::uint8_t {
    None,
    Type,
    Response,
    Usage,
    Input,
    Output,
    InputDetails,
    Cached
  };

  static constexpr std::size_t tracked_depth = 4;
  // The longest key that matters is "input_tokens_details".
  static constexpr std::size_t max_key_bytes = 32;

  Frame current() const {
    return depth_ == 0 || depth_ > tracked_depth ? Frame::Other : frames_[depth_ - 1];
  }
  void enter(Frame frame) {
    ++depth_;
    if (depth_ <= tracked_depth) frames_[depth_ - 1] = frame;
    slot_ = Slot::None;
  }
  void leave() {
    --depth_;
    slot_ = Slot::None;
  }

  Slot slot_for(std::string_view key) const {
    switch (current()) {
      case Frame::Top:
        if (key == "type") return Slot::Type;
        if (source_ == Source::Answer && key == "usage") return Slot::Usage;
        if (source_ == Source::Event && key == "response") return Slot::Response;
        break;
      case Frame::Response:
        if (key == "usage") return Slot::Usage;
        break;
      case Frame::Usage:
        if (key == "input_tokens") return Slot::Input;
        if (key == "output_tokens") return Slot::Output;
        if (key == "input_tokens_details") return Slot::InputDetails;
        break;
      case Frame::InputDetails:
        if (key == "cached_tokens") return Slot::Cached;
        break;
      case Frame::Other:
        break;
    }
    return Slot::None;
  }

  void append_key(std::string_view part) {
    if (key_too_long_) return;
    if (key_.size() + part.size() > max_key_bytes) {
      key_too_long_ = true;
      return;
    }
    key_.append(part);
  }
  void append_type(std::string_view part) {
    if (type_too_long_) return;
    if (type_.size() + part.size() > ResponsesUsageScanner::max_type_bytes) {
      type_too_long_ = true;
      return;
    }
    type_.append(part);
  }

  void count(std::uint64_t n) {
    switch (slot_) {
      case Slot::Input:
        usage_->input = n;
        break;
      case Slot::Output:
        usage_->output = n;
        break;
      case Slot::Cached:
        usage_->cached_input = n;
        break;
      default:
        wrong_value();
        break;
    }
    slot_ = Slot::None;
  }

  // A value that is not of the kind its slot takes: what it stood for reads as absent or 0.
  void wrong_value() {
    switch (slot_) {
      case Slot::Type:
        type_.clear();
        break;
      case Slot::Response:
      case Slot::Usage:
        usage_.reset();
        break;
      case Slot::Input:
        usage_->input = 0;
        break;
      case Slot::Output:
        usage_->output = 0;
        break;
      case Slot::InputDetails:
      case Slot::Cached:
        usage_->cached_input = 0;
        break;
      case Slot::None:
        break;
    }
    slot_ = Slot::None;
  }

  Source source_;
  std::size_t depth_ = 0;
  std::array<Frame, tracked_depth> frames_{};
  Slot slot_ = Slot::None;
  std::string key_;
  bool key_too_long_ = false;
  std::string type_;
  bool type_too_long_ = false;
  std::optional<ResponsesUsage> usage_;
};

// Deeper than the default 32 levels: the scanner keeps no state per level, and an echoed tool
// schema may nest deeply.
constexpr std::size_t scanner_max_depth = 1024;

json::parse_options scanner_options() {
  json::parse_options options;
  options.max_depth = scanner_max_depth;
  return options;
}

}  // namespace

struct ResponsesUsageScanner::Parser {
  explicit Parser(Source source) : sax(scanner_options(), source) {}
  json::basic_parser<UsageHandler> sax;
};

ResponsesUsageScanner::ResponsesUsageScanner(Source source) : source_(source) {}

ResponsesUsageScanner::~ResponsesUsageScanner() = default;

void ResponsesUsageScanner::reset() {
  if (!parser_) {
    parser_ = std::make_unique<Parser>(source_);
  } else {
    parser_->sax.reset();
  }
  parser_->sax.handler().clear();
}

void ResponsesUsageScanner::feed(std::string_view piece) {
  if (!parser_ || piece.empty()) return;
  json::error_code ec;
  const std::size_t used = parser_->sax.write_some(true, piece.data(), piece.size(), ec);
  // The parser stops after a complete value; anything but white space after it is an error.
  if (!ec && used < piece.size()) parser_->sax.fail(json::error_code(json::error::extra_data));
}

bool ResponsesUsageScanner::finish() {
  if (!parser_) return false;
  json::error_code ec;
  parser_->sax.write_some(false, nullptr, 0, ec);
  return !ec && parser_->sax.done();
}

const std::optional<ResponsesUsage>& ResponsesUsageScanner::usage() const {
  static const std::optional<ResponsesUsage> none;
  return parser_ ? parser_->sax.handler().usage() : none;
}

std::string_view ResponsesUsageScanner::type() const {
  return parser_ ? parser_->sax.handler().type() : std::string_view();
}

std::optional<ResponsesUsage> read_answer_usage(std::string_view body) {
  ResponsesUsageScanner scanner(ResponsesUsageScanner::Source::Answer);
  scanner.reset();
  scanner.feed(body);
  if (!scanner.finish()) return std::nullopt;
  return scanner.usage();
}

}  // namespace quillfen::responses
