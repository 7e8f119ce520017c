// ResponsesEventWriter: writes the event stream of one Response as its output is produced,
// item by item: the lifecycle events, an assistant message's text, function calls and their
// arguments, and the event that ends the response with every item and the counts. Used for the
// fixed local answer and for converting a local LLM's chat stream; it keeps what the closing
// events repeat (each item's whole text or arguments, the finished items), nothing else.
//
// Every event is "event: <type>\ndata: <json>\n\n"; the data starts with "type" (the event
// name) and "sequence_number" (0, 1, 2, ... across the stream), and an item's events carry its
// output_index (its place in the response's output) and item_id. This is the order the openai
// SDKs' stream helpers rebuild a response from: response.created first, an item added before
// its parts and deltas, each done event after the deltas it sums up.
//
// Used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "responses/responses_answers.hpp"
#include "responses/responses_usage.hpp"

namespace quillfen::responses {

class ResponsesEventWriter {
 public:
  explicit ResponsesEventWriter(ResponseHead head);

  // Each call appends its events to `out`.

  // response.created and response.in_progress: the response, in progress, with no output.
  void start(std::string& out);
  // Closes the open item, then opens an assistant message with one output_text part:
  // response.output_item.added and response.content_part.added.
  void open_message(std::string item_id, std::string& out);
  // response.output_text.delta. Precondition: a message is open.
  void text(std::string_view delta, std::string& out);
  // Closes the open item, then opens a function call: response.output_item.added.
  void open_function_call(std::string item_id, std::string call_id, std::string name,
                          std::string& out);
  // response.function_call_arguments.delta. Precondition: a function call is open.
  void arguments(std::string_view delta, std::string& out);
  // Closes the open item, if any: for a message response.output_text.done,
  // response.content_part.done and response.output_item.done; for a function call
  // response.function_call_arguments.done and response.output_item.done.
  void close_item(std::string& out);

  // The events that end the response; each closes the open item first. After one of them
  // nothing more may be written.
  // response.completed, with every item and the counts.
  void complete(const ResponsesUsage& usage, std::string& out);
  // response.incomplete, with incomplete_details {"reason": reason}, every item and the counts.
  void incomplete(std::string_view reason, const ResponsesUsage& usage, std::string& out);
  // An error event (code server_error), then response.failed with the error and the items
  // finished so far; the open item is left unfinished. Starts the response first when start()
  // was not called, so that the failure ends a response the client knows.
  void fail(std::string_view message, std::string& out);

  bool started() const { return started_; }
  // The output_index the next item opened will have.
  std::size_t next_output_index() const { return output_.size() + (open_ == Open::None ? 0 : 1); }

 private:
  enum class Open { None, Message, FunctionCall };

  // Writes one event: `fields` after "type" and "sequence_number".
  void event(std::string_view type, boost::json::object fields, std::string& out);
  boost::json::object response(std::string_view status, boost::json::value usage) const;

  ResponseHead head_;
  std::uint64_t sequence_number_ = 0;
  bool started_ = false;
  boost::json::array output_;  // the items closed so far

  Open open_ = Open::None;
  std::string item_id_;
  std::string call_id_;
  std::string name_;
  std::string text_;  // the open message's text, or the open call's arguments, so far
};

}  // namespace quillfen::responses
