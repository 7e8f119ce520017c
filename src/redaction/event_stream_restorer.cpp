#include "redaction/event_stream_restorer.hpp"

#include <optional>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "redaction/answer_restorer.hpp"
#include "redaction/json_strings.hpp"

namespace quillfen::redaction {
namespace {

namespace json = boost::json;

constexpr long long all_choices = -2;
constexpr long long content_text = -1;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the walk of a chunk's JSON stands: in an object (under its latest key) or an array
// (at its element index).
struct Frame {
  bool array = false;
  std::string_view key;
  std::size_t index = 0;
};

// A string value that carries streamed text: its literal body [begin, end) within the line,
// the position of its choice in `choices`, and of its tool call in `tool_calls` (-1: content).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t choice_position = 0;
  long long tool_position = content_text;
};

std::optional<std::pair<std::size_t, long long>> text_path(const std::vector<Frame>& s) {
  const auto under = [&](std::size_t i, std::string_view key) {
    return !s[i].array && s[i].key == key;
  };
  if (s.size() == 4 && under(0, "choices") && s[1].array && under(2, "delta") &&
      under(3, "content")) {
    return std::make_pair(s[1].index, content_text);
  }
  if (s.size() == 7 && under(0, "choices") && s[1].array && under(2, "delta") &&
      under(3, "tool_calls") && s[4].array && under(5, "function") && under(6, "arguments")) {
    return std::make_pair(s[1].index, static_cast<long long>(s[4].index));
  }
  return std::nullopt;
}

// The string values at choices[p].delta.content and choices[p].delta.tool_calls[q].function
// .arguments of one chunk's JSON text, which starts at `offset` in its line.
std::vector<TextSpan> text_spans(std::string_view text, std::size_t offset) {
  std::vector<Frame> stack;
  std::vector<TextSpan> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '{' || c == '[') {
      stack.push_back(Frame{c == '[', {}, 0});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().array) {
        ++stack.back().index;
      } else {
        stack.back().key = {};
      }
    } else if (c == '"') {
      const std::size_t end = detail::string_literal_end(text, pos);
      if (end == std::string_view::npos) break;
      std::size_t after = end;
      while (after < text.size() && is_json_space(text[after])) ++after;
      if (after < text.size() && text[after] == ':' && !stack.empty() && !stack.back().array) {
        stack.back().key = text.substr(pos + 1, end - pos - 2);
        pos = after + 1;
        continue;
      }
      if (auto where = text_path(stack)) {
        spans.push_back(TextSpan{offset + pos + 1, offset + end - 1, where->first, where->second});
      }
      pos = end;
      continue;
    }
    ++pos;
  }
  return spans;
}

// What the chunk says about each choice, by position: its index and whether it finishes here,
// and the index of each tool call in its delta.
struct ChoiceFacts {
  long long index = 0;
  bool finished = false;
  std::vector<long long> tool_indexes;
};

long long integer_or(const json::value* v, long long fallback) {
  if (v != nullptr && v->is_int64()) return v->get_int64();
  if (v != nullptr && v->is_uint64()) return static_cast<long long>(v->get_uint64());
  return fallback;
}

std::vector<ChoiceFacts> choice_facts(const json::object& chunk) {
  std::vector<ChoiceFacts> facts;
  const auto* choices = chunk.if_contains("choices");
  if (choices == nullptr || !choices->is_array()) return facts;
  for (const json::value& choice : choices->get_array()) {
    ChoiceFacts f;
    f.index = static_cast<long long>(facts.size());
    if (const auto* c = choice.if_object()) {
      f.index = integer_or(c->if_contains("index"), f.index);
      const auto* reason = c->if_contains("finish_reason");
      f.finished = reason != nullptr && !reason->is_null();
      const auto* delta = c->if_contains("delta");
      const auto* calls = delta != nullptr && delta->is_object()
                              ? delta->get_object().if_contains("tool_calls")
                              : nullptr;
      if (calls != nullptr && calls->is_array()) {
        for (const json::value& call : calls->get_array()) {
          const auto* o = call.if_object();
          f.tool_indexes.push_back(integer_or(o != nullptr ? o->if_contains("index") : nullptr,
                                              static_cast<long long>(f.tool_indexes.size())));
        }
      }
    }
    facts.push_back(std::move(f));
  }
  return facts;
}

// The members that identify a chunk, to head an event of held-back text: "id":...,...
std::string chunk_header(const json::object& chunk) {
  std::string header;
  for (std::string_view name : {"id", "object", "created", "model"}) {
    if (const auto* v = chunk.if_contains(name)) {
      header += json::serialize(json::value(json::string(name))) + ":" + json::serialize(*v) + ",";
    }
  }
  return header;
}

// The payload of a "data:" line (after the optional space, without the line end); npos
// offset when the line is not one.
std::size_t payload_begin(std::string_view line) {
  if (!line.starts_with("data:")) return std::string_view::npos;
  return line.size() > 5 && line[5] == ' ' ? 6 : 5;
}

std::size_t payload_end(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  return end;
}

}  // namespace

std::string EventStreamRestorer::feed(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t newline = bytes.find('\n', pos);
    const std::size_t next = newline == std::string_view::npos ? bytes.size() : newline + 1;
    const std::string_view piece = bytes.substr(pos, next - pos);
    pos = next;
    if (skipping_long_line_) {
      out.append(piece);
      skipping_long_line_ = newline == std::string_view::npos;
      continue;
    }
    if (newline == std::string_view::npos) {
      partial_.append(piece);
      if (partial_.size() > max_line_bytes) {
        out.append(partial_);
        partial_.clear();
        skipping_long_line_ = true;
      }
      continue;
    }
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      line(partial_, out);
      partial_.clear();
    }
  }
  return out;
}

std::string EventStreamRestorer::finish() {
  std::string out;
  flush(out, last_header_, all_choices);
  out.append(partial_);
  partial_.clear();
  return out;
}

void EventStreamRestorer::line(std::string_view line, std::string& out) {
  const std::size_t begin = payload_begin(line);
  if (begin == std::string_view::npos) {
    out.append(line);
    return;
  }
  const std::string_view payload = line.substr(begin, payload_end(line) - begin);
  if (payload == "[DONE]") {
    flush(out, last_header_, all_choices);
    out.append(line);
  } else if (payload.starts_with("{")) {
    chunk_event(line, begin, out);
  } else {
    out.append(line);
  }
}

void EventStreamRestorer::chunk_event(std::string_view line, std::size_t begin, std::string& out) {
  const std::string_view payload = line.substr(begin, payload_end(line) - begin);
  const std::vector<TextSpan> spans = text_spans(payload, begin);
  const bool may_hold = std::any_of(spans.begin(), spans.end(), [&](const TextSpan& s) {
    return line.substr(s.begin, s.end - s.begin).find('[') != std::string_view::npos;
  });
  if (held_.empty() && !may_hold) {
    out.append(line);
    return;
  }
  boost::system::error_code ec;
  const json::value doc = json::parse(payload, ec);
  if (ec || !doc.is_object()) {
    out.append(line);
    return;
  }
  const std::vector<ChoiceFacts> facts = choice_facts(doc.get_object());
  last_header_ = chunk_header(doc.get_object());

  std::string rebuilt;
  std::size_t copied = 0;
  for (const TextSpan& span : spans) {
    if (span.choice_position >= facts.size()) continue;
    const ChoiceFacts& choice = facts[span.choice_position];
    const bool is_content = span.tool_position == content_text;
    if (!is_content && static_cast<std::size_t>(span.tool_position) >= choice.tool_indexes.size()) {
      continue;
    }
    const TextKey key{choice.index,
                      is_content ? content_text : choice.tool_indexes[span.tool_position]};
    const std::string_view body = line.substr(span.begin, span.end - span.begin);
    std::string text;
    if (auto held = held_.find(key); held != held_.end()) {
      text = std::move(held->second);
      held_.erase(held);
    }
    text.append(body);
    // A finishing choice sends everything: nothing more of its text will come.
    const std::size_t hold = choice.finished ? 0 : table_.pending_prefix_length(text);
    if (hold != 0) held_[key] = text.substr(text.size() - hold);
    std::string replaced;
    restored_ += restore_placeholders(std::string_view(text).substr(0, text.size() - hold),
                                      is_content ? 1 : 2, table_, replaced);
    if (replaced != body) {
      rebuilt.append(line.substr(copied, span.begin - copied));
      rebuilt.append(replaced);
      copied = span.end;
    }
  }
  for (const ChoiceFacts& choice : facts) {
    if (choice.finished) flush(out, last_header_, choice.index);
  }
  if (copied == 0) {
    out.append(line);
  } else {
    out.append(rebuilt);
    out.append(line.substr(copied));
  }
}

// Held-back text whose continuation will not come, each piece in an event of its own.
void EventStreamRestorer::flush(std::string& out, const std::string& header,
                                long long choice_or_all) {
  for (auto it = held_.begin(); it != held_.end();) {
    const auto [choice, tool] = it->first;
    if (choice_or_all != all_choices && choice != choice_or_all) {
      ++it;
      continue;
    }
    std::string text;
    restored_ += restore_placeholders(it->second, tool == content_text ? 1 : 2, table_, text);
    out +=
        "data: {" + header + "\"choices\":[{\"index\":" + std::to_string(choice) + ",\"delta\":{";
    if (tool == content_text) {
      out += "\"content\":\"" + text + "\"";
    } else {
      out += "\"tool_calls\":[{\"index\":" + std::to_string(tool) +
             ",\"function\":{\"arguments\":\"" + text + "\"}}]";
    }
    out += "}}]}\n\n";
    it = held_.erase(it);
  }
}

}  // namespace quillfen::redaction
