/*
 * Writes a response as server-sent events appended to the caller's out, with at most one item open
 * at a time. After start(), an item is opened and fed its deltas, and opening another or ending
 * the response normally closes it. Closed items gather in output_, whose size is the open item's
 * output_index and whose content the final response repeats. text() and arguments() do not check
 * open_, so callers must match them to the kind of item they opened.
 */
#include "responses/responses_event_writer.hpp"

#include <utility>

#include <boost/json/serialize.hpp>

namespace quillfen::responses {
namespace {

namespace json = boost::json;

// Every server failure is reported under this code; the message says what happened.
constexpr std::string_view failure_code = "server_error";

}  // namespace

ResponsesEventWriter::ResponsesEventWriter(ResponseHead head) : head_(std::move(head)) {}

// Type and sequence number go first, then the fields in their given order. Serialized JSON escapes
// line breaks inside strings, so the payload stays on one data line and the blank line after it
// ends the event.
void ResponsesEventWriter::event(std::string_view type, json::object fields, std::string& out) {
  json::object data;
  data.reserve(fields.size() + 2);
  data.emplace("type", type);
  data.emplace("sequence_number", sequence_number_++);
  for (auto& field : fields) data.emplace(field.key(), std::move(field.value()));
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json::serialize(data);
  out += "\n\n";
}

// Lists the items closed so far; an item still open is not in it.
json::object ResponsesEventWriter::response(std::string_view status, json::value usage) const {
  return response_object(head_, status, output_, std::move(usage));
}

void ResponsesEventWriter::start(std::string& out) {
  // Lets fail() know that the opening events are out, so that it does not write them twice.
  started_ = true;
  event("response.created", {{"response", response("in_progress", nullptr)}}, out);
  event("response.in_progress", {{"response", response("in_progress", nullptr)}}, out);
}

void ResponsesEventWriter::open_message(std::string item_id, std::string& out) {
  // Must come before the fields below change: closing still reads the old item's id and text, and
  // it moves output_index on. After one closed message, for example, the next item gets index 1.
  close_item(out);
  open_ = Open::Message;
  item_id_ = std::move(item_id);
  text_.clear();
  event("response.output_item.added",
        {{"output_index", output_.size()},
         {"item", message_item(item_id_, "in_progress", json::array{})}},
        out);
  event("response.content_part.added",
        {{"item_id", item_id_},
         {"output_index", output_.size()},
         {"content_index", 0},
         {"part", output_text_part("")}},
        out);
}

void ResponsesEventWriter::text(std::string_view delta, std::string& out) {
  // Kept because the done events repeat the whole text: deltas "Hel" and "lo" end as "Hello".
  text_.append(delta);
  event("response.output_text.delta",
        {{"item_id", item_id_},
         {"output_index", output_.size()},
         {"content_index", 0},
         {"delta", delta},
         {"logprobs", json::array{}}},
        out);
}

void ResponsesEventWriter::open_function_call(std::string item_id, std::string call_id,
                                              std::string name, std::string& out) {
  close_item(out);
  open_ = Open::FunctionCall;
  item_id_ = std::move(item_id);
  call_id_ = std::move(call_id);
  name_ = std::move(name);
  // The same buffer holds a message's text or a call's arguments, so it has to start empty for
  // each item.
  text_.clear();
  event("response.output_item.added",
        {{"output_index", output_.size()},
         {"item", function_call_item(item_id_, "in_progress", call_id_, name_, "")}},
        out);
}

void ResponsesEventWriter::arguments(std::string_view delta, std::string& out) {
  text_.append(delta);
  event("response.function_call_arguments.delta",
        {{"item_id", item_id_}, {"output_index", output_.size()}, {"delta", delta}}, out);
}

void ResponsesEventWriter::close_item(std::string& out) {
  json::object item;
  switch (open_) {
    case Open::None:
      return;
    case Open::Message:
      event("response.output_text.done",
            {{"item_id", item_id_},
             {"output_index", output_.size()},
             {"content_index", 0},
             {"text", text_},
             {"logprobs", json::array{}}},
            out);
      event("response.content_part.done",
            {{"item_id", item_id_},
             {"output_index", output_.size()},
             {"content_index", 0},
             {"part", output_text_part(text_)}},
            out);
      item = message_item(item_id_, "completed", json::array{output_text_part(text_)});
      break;
    case Open::FunctionCall:
      event("response.function_call_arguments.done",
            {{"item_id", item_id_}, {"output_index", output_.size()}, {"arguments", text_}}, out);
      item = function_call_item(item_id_, "completed", call_id_, name_, text_);
      break;
  }
  // Written before the push, while output_.size() is still this item's own index; the event takes
  // a copy of the item, which is then moved into output_.
  event("response.output_item.done", {{"output_index", output_.size()}, {"item", item}}, out);
  output_.push_back(std::move(item));
  open_ = Open::None;
}

void ResponsesEventWriter::complete(const ResponsesUsage& usage, std::string& out) {
  // The last item has to be in output_ before response() builds the final object from it.
  close_item(out);
  event("response.completed", {{"response", response("completed", usage_object(usage))}}, out);
}

void ResponsesEventWriter::incomplete(std::string_view reason, const ResponsesUsage& usage,
                                      std::string& out) {
  close_item(out);
  json::object response_data = response("incomplete", usage_object(usage));
  response_data["incomplete_details"] = json::object{{"reason", reason}};
  event("response.incomplete", {{"response", std::move(response_data)}}, out);
}

void ResponsesEventWriter::fail(std::string_view message, std::string& out) {
  if (!started_) start(out);
  // The open item is dropped rather than closed: it gets no done events and does not appear in the
  // failed response, which lists only items finished earlier.
  open_ = Open::None;
  event("error", {{"code", failure_code}, {"message", message}, {"param", nullptr}}, out);
  json::object response_data = response("failed", nullptr);
  response_data["error"] = json::object{{"code", failure_code}, {"message", message}};
  event("response.failed", {{"response", std::move(response_data)}}, out);
}

}  // namespace quillfen::responses
