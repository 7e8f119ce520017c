/*
 * Checks event-stream text one event at a time and returns a description of the first fault, or an
 * empty string when there is none. Each event is cut out at its blank line and split into name and
 * data; the data is then parsed so that its fields can be compared with the name and a running
 * count. Text without events passes.
 */
#include "support/event_stream_check.hpp"

#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quillfen::fuzz {

namespace json = boost::json;

namespace {

json::value parse(std::string_view text, std::size_t max_depth, boost::system::error_code& ec) {
  json::parse_options options;
  options.max_depth = max_depth;
  return json::parse(text, ec, {}, options);
}

}  // namespace

bool is_json(std::string_view text, std::size_t max_depth) {
  boost::system::error_code ec;
  (void)parse(text, max_depth, ec);
  return !ec;
}

std::string event_stream_fault(std::string_view events, bool numbered) {
  constexpr std::string_view event_field = "event: ";
  constexpr std::string_view data_field = "\ndata: ";
  std::uint64_t sequence = 0;
  std::size_t pos = 0;
  while (pos < events.size()) {
    const std::size_t end = events.find("\n\n", pos);
    if (end == std::string_view::npos) return "an event is not ended by a blank line";
    const std::string_view event = events.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t data_at = event.find(data_field);
    if (!event.starts_with(event_field) || data_at == std::string_view::npos) {
      return "an event is not an event line and a data line";
    }
    // For "event: ping\ndata: {}" data_at is 11, so the name is the 4 characters from 7 and the
    // data starts at 18.
    const std::string_view name = event.substr(event_field.size(), data_at - event_field.size());
    const std::string_view data = event.substr(data_at + data_field.size());
    // An extra line before the first data line lands in the name, one after it in the data.
    if (name.find('\n') != std::string_view::npos || data.find('\n') != std::string_view::npos) {
      return "an event has more than two lines";
    }
    boost::system::error_code ec;
    const json::value doc = parse(data, 1024, ec);
    if (ec || !doc.is_object()) return "a data line is not a JSON object";
    const json::value* type = doc.get_object().if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != name) {
      return "a data line's type is not its event's name";
    }
    if (numbered) {
      const json::value* number = doc.get_object().if_contains("sequence_number");
      // Boost.JSON parses 1 as int64 but 1.0 as a double, which fails here.
      if (number == nullptr || !number->is_int64() ||
          number->get_int64() != static_cast<std::int64_t>(sequence)) {
        return "the sequence numbers do not count up from 0";
      }
      ++sequence;
    }
  }
  return {};
}

}  // namespace quillfen::fuzz
