// The events of a server-sent event stream as a client reads them: each event's name and its
// data parsed as JSON (data that is not JSON, such as [DONE], is skipped). Lines may end with
// "\n", "\r\n" or a lone "\r"; an unfinished last event is no event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quillfen::test {

struct SseEvent {
  std::string name;
  boost::json::value data;
};

inline std::vector<SseEvent> sse_events(std::string_view stream) {
  std::vector<SseEvent> events;
  SseEvent current;
  std::string data;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = stream.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = stream.substr(pos, end - pos);
    pos = end + (stream.substr(end, 2) == "\r\n" ? 2 : 1);
    if (line.empty()) {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(data, ec);
      if (!data.empty() && !ec) events.push_back({std::move(current.name), std::move(parsed)});
      current = SseEvent{};
      data.clear();
    } else if (line.starts_with("event:")) {
      current.name = std::string(line.substr(line.starts_with("event: ") ? 7 : 6));
    } else if (line.starts_with("data:")) {
      if (!data.empty()) data += '\n';
      data += line.substr(line.starts_with("data: ") ? 6 : 5);
    }
  }
  return events;
}

}  // namespace quillfen::test
