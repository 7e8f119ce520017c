/*
 * Walks a JSON text once, without building a tree, and stops at string values and at opened
 * objects. next() keeps a stack of frames for the containers open at the current position; the
 * other methods describe the latest stop from that stack. What an object says about itself is read
 * by facts(), which looks ahead through the whole object on first use and caches the result in its
 * frame. The methods that use a string's name or bounds are meant for after a String stop, since
 * an Object stop leaves those fields as they were.
 */
#include "redaction/answer_strings.hpp"

#include "redaction/json_strings.hpp"

namespace quillfen::redaction {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view json, std::size_t pos) {
  while (pos < json.size() && is_json_space(json[pos])) ++pos;
  return pos;
}

// Just past the value that starts at `pos` (the end of the text when it does not end).
std::size_t end_of_value(std::string_view json, std::size_t pos) {
  if (pos >= json.size()) return json.size();
  const char first = json[pos];
  if (first == '"') {
    const std::size_t end = detail::string_literal_end(json, pos);
    return end == npos ? json.size() : end;
  }
  if (first != '{' && first != '[') {
    while (pos < json.size() && json[pos] != ',' && json[pos] != '}' && json[pos] != ']' &&
           !is_json_space(json[pos])) {
      ++pos;
    }
    return pos;
  }
  // Counts both bracket kinds together and skips strings whole, so the brace inside {"a":"}"} does
  // not end the object. The first character is an opener, so depth is at least 1 before anything
  // is subtracted.
  std::size_t depth = 0;
  while (pos < json.size()) {
    const char c = json[pos];
    if (c == '"') {
      const std::size_t end = detail::string_literal_end(json, pos);
      if (end == npos) return json.size();
      pos = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return pos + 1;
    }
    ++pos;
  }
  return json.size();
}

bool is_index_member(std::string_view name) { return name == "index" || name.ends_with("_index"); }

// A string member that names something rather than carrying text.
bool is_name_member(std::string_view name) {
  return name == "type" || name == "object" || name == "model" || name == "id" ||
         name.ends_with("_id");
}

// Judged by the first character alone, which is enough to tell scalars apart in JSON; null is left
// out.
bool is_number_or_boolean(std::string_view value) {
  if (value.empty()) return false;
  const char c = value.front();
  return c == '-' || (c >= '0' && c <= '9') || value == "true" || value == "false";
}

// An identified element is written without its position because the position can differ between
// events: a choice with index 1 may be the sole element of its array, at position 0.
void append_step(std::string& out, bool in_array, std::string_view name, std::size_t position,
                 bool identified) {
  if (!in_array) {
    out += '.';
    out += name;
  } else if (identified) {
    out += "[]";  // the element's index members name it
  } else {
    out += '[';
    out += std::to_string(position);
    out += ']';
  }
}

}  // namespace

std::optional<AnswerStrings::Stop> AnswerStrings::next() {
  while (pos_ < json_.size()) {
    const char c = json_[pos_];
    if (c == '{' || c == '[') {
      const bool framed = open(c == '[');
      ++pos_;
      // Arrays and objects beyond max_depth give no stop. The new frame is already on the stack
      // here.
      if (framed && c == '{') return Stop::Object;
    } else if (c == '}' || c == ']') {
      // Brackets that open() only counted must be closed before a frame may be popped, or the
      // stack would lose step with the text.
      if (excess_depth_ != 0) {
        --excess_depth_;
      } else if (!frames_.empty()) {
        frames_.pop_back();
      }
      ++pos_;
    } else if (c == ',') {
      if (excess_depth_ == 0 && !frames_.empty()) {
        Frame& top = frames_.back();
        if (top.array) {
          ++top.next_position;
        } else {
          top.key = {};
        }
      }
      ++pos_;
    } else if (c == '"') {
      const std::size_t end = detail::string_literal_end(json_, pos_);
      if (end == npos) {
        pos_ = json_.size();
        break;
      }
      const std::size_t after = skip_space(json_, end);
      // Only the colon tells a member name from a value. The name is kept raw, without its quotes:
      // for "id" at 0, end is 4 and the length is 2.
      if (after < json_.size() && json_[after] == ':') {  // a member name
        if (excess_depth_ == 0 && !frames_.empty() && !frames_.back().array) {
          frames_.back().key = json_.substr(pos_ + 1, end - pos_ - 2);
        }
        pos_ = after + 1;
        continue;
      }
      // The bounds leave out the quotes: a literal "hi" at 10 ends at 14 and gives 11 to 13.
      value_begin_ = pos_ + 1;
      value_end_ = end - 1;
      deep_ = excess_depth_ != 0;
      const bool placed = !deep_ && !frames_.empty();
      in_array_ = placed && frames_.back().array;
      name_ = placed && !in_array_ ? frames_.back().key : std::string_view();
      position_ = placed ? frames_.back().next_position : 0;
      pos_ = end;
      return Stop::String;
    } else {
      ++pos_;
    }
  }
  return std::nullopt;
}

// Returns false when the bracket was only counted, which bounds the stack at max_depth. A new
// frame copies its name and position from the parent, and inherits under_delta, so everything
// nested below a "delta" member has it.
bool AnswerStrings::open(bool array) {
  if (excess_depth_ != 0 || frames_.size() == max_depth) {
    ++excess_depth_;
    return false;
  }
  Frame frame;
  frame.begin = pos_;
  frame.array = array;
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    frame.in_array = parent.array;
    frame.name = parent.array ? std::string_view() : parent.key;
    frame.position = parent.next_position;
    frame.under_delta = parent.under_delta || (!parent.array && parent.key == "delta");
  }
  frames_.push_back(std::move(frame));
  return true;
}

// Reads from the opening brace, so members standing after the current string are seen too.
// Malformed text ends the loop and leaves what was gathered so far. The reference points into
// frames_ and must not be kept across next().
const AnswerStrings::Facts& AnswerStrings::facts(std::size_t index) {
  Frame& frame = frames_[index];
  Facts& facts = frame.facts;
  if (frame.facts_read) return facts;
  frame.facts_read = true;
  if (frame.array) return facts;
  std::size_t pos = skip_space(json_, frame.begin + 1);
  while (pos < json_.size() && json_[pos] == '"') {
    const std::size_t name_end = detail::string_literal_end(json_, pos);
    if (name_end == npos) break;
    const std::string_view name = json_.substr(pos + 1, name_end - pos - 2);
    const std::size_t member_begin = pos;
    pos = skip_space(json_, name_end);
    if (pos >= json_.size() || json_[pos] != ':') break;
    const std::size_t value_begin = skip_space(json_, pos + 1);
    const std::size_t value_end = end_of_value(json_, value_begin);
    const std::string_view value = json_.substr(value_begin, value_end - value_begin);
    const bool is_string = value.size() >= 2 && value.front() == '"';
    const bool is_scalar = !value.empty() && value.front() != '{' && value.front() != '[';
    // Several index members are joined in text order, such as "output_index=1,content_index=0".
    if (is_index_member(name) && is_scalar) {
      if (!facts.identity.empty()) facts.identity += ',';
      facts.identity.append(name).append("=").append(value);
    }
    if (name == "type" && is_string) facts.type = value.substr(1, value.size() - 2);
    if (name == "finish_reason" && is_scalar && value != "null") facts.finished = true;
    if (is_number_or_boolean(value) || (is_string && is_name_member(name))) {
      facts.kept.push_back(Member{member_begin, value_end});
    }
    pos = skip_space(json_, value_end);
    if (pos >= json_.size() || json_[pos] != ',') break;
    pos = skip_space(json_, pos + 1);
  }
  return facts;
}

// The path of the first `count` frames, with the root contributing no step of its own. For content
// in {"choices":[{"index":0,"delta":{"content":"x"}}]}, the four frames give
// .choices[]{index=0}.delta, and key() adds .content.
std::string AnswerStrings::address(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view identity = facts(i).identity;
    const Frame& frame = frames_[i];
    if (i != 0) append_step(out, frame.in_array, frame.name, frame.position, !identity.empty());
    if (!identity.empty()) out.append("{").append(identity).append("}");
  }
  return out;
}

int AnswerStrings::escape_depth() {
  if (deep_) return 1;
  if (name_ == "arguments" || name_ == "partial_json") return 2;
  // A member named "delta" can carry plain text or JSON arguments; only the type of its enclosing
  // object tells which, even when that type comes later in the text.
  if (name_ == "delta" && !frames_.empty() &&
      facts(frames_.size() - 1).type.ends_with("arguments.delta")) {
    return 2;
  }
  return 1;
}

bool AnswerStrings::streamed() const {
  return !deep_ && !frames_.empty() && (frames_.back().under_delta || name_ == "delta");
}

// Checks every open frame, since the finish reason may sit in an object further out than the one
// holding the string.
bool AnswerStrings::finished() {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (facts(i).finished) return true;
  }
  return false;
}

std::string AnswerStrings::key() {
  std::string out = address(frames_.size());
  append_step(out, in_array_, name_, position_, false);
  return out;
}

// Outermost first. Each entry is a leading part of key() and equals what identified_address()
// gives for the same object, so the two can be compared as strings.
std::vector<std::string> AnswerStrings::owners() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (!facts(i).identity.empty()) out.push_back(address(i + 1));
  }
  return out;
}

// Builds the text around a string so that it stands alone in the same place, with only the kept
// members of the objects on its path. For "hi" in
// {"id":"a","choices":[{"index":0,"delta":{"content":"hi"}}]}, the first part ends in
// "delta":{"content":" and the second is "}}]} with the string's closing quote in front.
std::pair<std::string, std::string> AnswerStrings::alone() {
  std::string before;
  std::vector<std::string> closes(frames_.size());
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const bool last = i + 1 == frames_.size();
    if (frames_[i].array) {
      before += '[';
      closes[i] = "]";
      continue;
    }
    // Where the path goes on: the next object or array, or the value's opening quote.
    const std::size_t child = last ? value_begin_ - 1 : frames_[i + 1].begin;
    before += '{';
    for (const Member& member : facts(i).kept) {
      const std::string_view text = json_.substr(member.begin, member.end - member.begin);
      // The member that contains the path begins before `child` and ends after it, so neither
      // branch copies it and its name is not written twice.
      if (member.end <= child) {
        before.append(text).append(",");
      } else if (member.begin > child) {
        closes[i].append(",").append(text);
      }
    }
    closes[i] += '}';
    before.append("\"").append(last ? name_ : frames_[i + 1].name).append("\":");
  }
  before += '"';
  std::string after = "\"";
  // Closes the innermost container first, the reverse of the order in which they were opened.
  for (std::size_t i = closes.size(); i-- > 0;) after += closes[i];
  return {std::move(before), std::move(after)};
}

// Empty when the innermost container is an array or an object without index members.
std::string AnswerStrings::identified_address() {
  if (frames_.empty() || frames_.back().array || facts(frames_.size() - 1).identity.empty()) {
    return {};
  }
  return address(frames_.size());
}

}  // namespace quillfen::redaction
