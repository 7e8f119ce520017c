// The string values of an answer's JSON text (a whole answer, or the data of one streamed
// event), in order, each with what writing the original values back over its placeholders
// needs to know about the place it holds. The whole-answer and event-stream restorers read
// every protocol's answers through it (chat completions, Messages, Responses), with no list of
// fields per protocol:
// - how many times a secret written there is JSON-escaped: twice in a string whose text is
//   itself JSON (the value of an "arguments" or "partial_json" member, or the "delta" of an
//   event whose "type" ends in "arguments.delta"), once elsewhere;
// - whether the value is a piece of a streamed text that later events continue: one at or
//   under a member named "delta" (chat chunks, Messages and Responses delta events);
// - which streamed text it is (its key): the member names from the root down to it, with each
//   object's index members ("index", "output_index", "content_index", ...) and an array
//   element that has such members named by them rather than by its position, so that the
//   same text has the same key in every event; and its owners, the objects on its path that
//   have index members: an event about one of them that does not continue the text ends it.
// Tolerant: text that is not JSON has its quoted runs visited. Objects and arrays nested deeper
// than max_depth are walked without their places (their strings count as plain text).
//
// Holds views into `json`, which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::redaction {

class AnswerStrings {
 public:
  static constexpr std::size_t max_depth = 32;

  enum class Stop { String, Object };

  explicit AnswerStrings(std::string_view json) : json_(json) { frames_.reserve(8); }

  // Moves on to the next string value (member names are not values) or object; nullopt at the
  // end of the text.
  std::optional<Stop> next();

  // ---- At a string value ----
  // Its body, the bytes between its quotes: [begin(), end()) of the text.
  std::size_t begin() const { return value_begin_; }
  std::size_t end() const { return value_end_; }
  // 2 when its text is JSON text, else 1.
  int escape_depth();
  // Whether it is a piece of a streamed text.
  bool streamed() const;
  // Whether an object on its path says that its text ends with this piece (a "finish_reason"
  // that is not null).
  bool finished();
  std::string key();
  std::vector<std::string> owners();
  // An event of its own for this value: the JSON text before its body and after it. On the
  // path to it each object keeps only its numbers, booleans and the strings that name things
  // ("type", "object", "model", "id", "*_id"); everything off the path is left out.
  std::pair<std::string, std::string> alone();

  // ---- At an object ----
  // The key prefix of what it holds when it has index members; empty when it has none.
  std::string identified_address();

 private:
  struct Member {
    std::size_t begin = 0;  // its name's opening quote
    std::size_t end = 0;    // just past its value
  };
  // What an object's own members say, read once, when first asked.
  struct Facts {
    std::string identity;   // its index members, "name=value,..."
    std::string_view type;  // the body of its "type" string
    bool finished = false;
    std::vector<Member> kept;  // what alone() keeps of it
  };
  struct Frame {
    std::size_t begin = 0;  // its '{' or '['
    bool array = false;
    bool in_array = false;  // its place: an element of an array, or a member of an object
    std::string_view name;
    std::size_t position = 0;
    bool under_delta = false;       // it is, or is inside, the value of a "delta" member
    std::string_view key;           // an object's member being read
    std::size_t next_position = 0;  // an array's element being read
    bool facts_read = false;
    Facts facts;
  };

  bool open(bool array);
  const Facts& facts(std::size_t frame);
  // The key prefix of frames_[count - 1]'s contents.
  std::string address(std::size_t count);

  std::string_view json_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::size_t excess_depth_ = 0;  // levels below max_depth that have no frame
  // The string value reached last.
  std::size_t value_begin_ = 0;
  std::size_t value_end_ = 0;
  std::string_view name_;
  std::size_t position_ = 0;
  bool in_array_ = false;
  bool deep_ = false;
};

}  // namespace quillfen::redaction
